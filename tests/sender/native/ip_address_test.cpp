#include <gtest/gtest.h>

#include <net/if.h>

#include "sender/native/streaming/ip_address.h"
#include "sender/native/streaming/weak_ptr.h"

namespace pelo::streaming {
namespace {

TEST(IPAddressTest, ParsesNumericAddressesOnly) {
  struct Case {
    const char* text;
    bool ok;
    IPAddress::Version version;
    const char* printed;
  };
  const Case cases[] = {
      {"192.168.1.20", true, IPAddress::Version::kV4, "192.168.1.20"},
      {"0.0.0.0", true, IPAddress::Version::kV4, "0.0.0.0"},
      {"::1", true, IPAddress::Version::kV6, "::1"},
      {"fe80::1%3", true, IPAddress::Version::kV6, "fe80::1%3"},
      {"2001:db8::192.0.2.1", true, IPAddress::Version::kV6, "2001:db8::c000:201"},
      {"tv.local", false, {}, ""},
      {"192.168.1", false, {}, ""},
      {"192.168.1.256", false, {}, ""},
      {" 192.168.1.2", false, {}, ""},
      {"192.168.1.2 ", false, {}, ""},
      {"", false, {}, ""},
      {"fe80::1%", false, {}, ""},
      {"fe80::1%nosuchinterface0", false, {}, ""},
      {":::", false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ErrorOr<IPAddress> parsed = IPAddress::Parse(c.text);
    // Fatal, because value() below needs a parsed address.
    ASSERT_EQ(parsed.is_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parsed.value().version(), c.version);
    EXPECT_EQ(parsed.value().ToString(), c.printed);
  }
  // The explicit length takes in the zero byte after the seven characters. A parser working on C
  // strings would stop there and accept the text.
  EXPECT_EQ(IPAddress::Parse(std::string_view("1.2.3.4\0", 8)).is_error(), true);
  // A scope given by name must resolve to the interface's index, which the numeric form states
  // directly.
  EXPECT_EQ(IPAddress::Parse("fe80::1%lo").value().scope_id(), if_nametoindex("lo"));
}

TEST(IPAddressTest, EndpointsCompareEveryPart) {
  const IPEndpoint a{IPAddress::V4(10, 0, 0, 2), 5000};
  EXPECT_EQ(a, (IPEndpoint{IPAddress::Parse("10.0.0.2").value(), 5000}));
  EXPECT_NE(a, (IPEndpoint{IPAddress::V4(10, 0, 0, 2), 5001}));
  EXPECT_NE(a, (IPEndpoint{IPAddress::V4(10, 0, 0, 3), 5000}));
  // ::ffff:10.0.0.2 is another address than 10.0.0.2 for the socket's filter.
  EXPECT_NE(a, (IPEndpoint{IPAddress::Parse("::ffff:10.0.0.2").value(), 5000}));
  // The same link-local address on two interfaces can name two different hosts, so the scope takes
  // part in the comparison.
  EXPECT_NE((IPEndpoint{IPAddress::Parse("fe80::1%1").value(), 1}),
            (IPEndpoint{IPAddress::Parse("fe80::1%2").value(), 1}));
  EXPECT_EQ(a.ToString(), "10.0.0.2:5000");
  EXPECT_EQ((IPEndpoint{IPAddress::Parse("::1").value(), 7}).ToString(), "[::1]:7");
  EXPECT_EQ(IPEndpoint().port, 0);
  EXPECT_EQ(IPAddress::Any(IPAddress::Version::kV6).ToString(), "::");
}

TEST(WeakPtrTest, InvalidationReachesEveryCopy) {
  int object = 7;
  WeakPtr<int> copy;
  {
    WeakPtrFactory<int> factory(&object);
    WeakPtr<int> first = factory.GetWeakPtr();
    copy = first;
    EXPECT_EQ(copy.get(), &object);
    factory.InvalidateWeakPtrs();
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(copy.get(), nullptr);
    // References handed out after an invalidation work again.
    WeakPtr<int> fresh = factory.GetWeakPtr();
    EXPECT_EQ(*fresh, 7);
    // Gives the outer reference a live target again; otherwise the last check would pass on the
    // earlier invalidation alone.
    copy = fresh;
  }
  // The factory's end invalidates too.
  EXPECT_FALSE(copy);
}

}  // namespace
}  // namespace pelo::streaming
