// The Linux Wi-Fi readers: frequencies to channels, `iw` and nl80211
// answers as recorded, and the "awdl0" state through the real getifaddrs
// in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/wifi/linux/linux_wifi.h"
#include "support/process.h"

namespace pelorin::wifi {
namespace {

std::vector<std::uint8_t> hex(const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST(WiFiChannel, FrequenciesGiveChannelAndBand) {
  struct Case {
    int megahertz;
    std::optional<Channel> channel;
  };
  const Case cases[] = {
      {2412, Channel{1, Band::ghz2_4}},  {2437, Channel{6, Band::ghz2_4}},  {2472, Channel{13, Band::ghz2_4}},
      {2484, Channel{14, Band::ghz2_4}}, {5180, Channel{36, Band::ghz5}},   {5220, Channel{44, Band::ghz5}},
      {5745, Channel{149, Band::ghz5}},  {5825, Channel{165, Band::ghz5}},  {4920, Channel{184, Band::ghz5}},
      {5935, Channel{2, Band::ghz6}},    {5955, Channel{1, Band::ghz6}},    {6115, Channel{33, Band::ghz6}},
      {7115, Channel{233, Band::ghz6}},  {2400, std::nullopt},              {2413, std::nullopt},
      {5000, std::nullopt},              {60480, std::nullopt},             {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(channelOfFrequency(c.megahertz), c.channel) << c.megahertz;
}

TEST(WiFiChannel, IwOutputsAsRecorded) {
  const std::string dev =
      "phy#1\n\tUnnamed/non-netdev interface\n\t\twdev 0x100000002\n\t\ttype P2P-device\n"
      "phy#0\n\tInterface wlp2s0\n\t\tifindex 3\n\t\twdev 0x1\n\t\taddr 3c:a9:f4:00:00:01\n"
      "\t\tssid Maison\n\t\ttype managed\n\t\tchannel 36 (5180 MHz), width: 80 MHz, center1: 5210 MHz\n"
      "\tInterface wlan1\n\t\tifindex 4\n";
  EXPECT_EQ(iwFirstInterface(dev), "wlp2s0");
  EXPECT_EQ(iwFirstInterface("phy#0\n\tUnnamed/non-netdev interface\n"), std::nullopt);
  EXPECT_EQ(iwFirstInterface(""), std::nullopt);

  const std::string linked =
      "Connected to 3c:a9:f4:00:00:02 (on wlp2s0)\n\tSSID: Maison\n\tfreq: 5180\n"
      "\tRX: 123 bytes (2 packets)\n\tsignal: -51 dBm\n";
  EXPECT_EQ(iwLinkChannel(linked), (Channel{36, Band::ghz5}));
  // Newer releases print the frequency with a decimal.
  EXPECT_EQ(iwLinkChannel("Connected to 00:11:22:33:44:55 (on wlan0)\n\tfreq: 2462.0\n"),
            (Channel{11, Band::ghz2_4}));
  EXPECT_EQ(iwLinkChannel("Not connected.\n"), std::nullopt);
  EXPECT_EQ(iwLinkChannel("Connected to x (on wlan0)\n\tfreq: banana\n"), std::nullopt);
}

// A GET_INTERFACE dump: wlp2s0 associated on 5180 MHz, wlan1 without a
// channel, then DONE; and the controller's answer naming family 0x22.
const char* const kInterfaceDump =
    "4c0000002200020002000000921000000701000008000300030000000b000400776c7032733000000800010000000000"
    "0800050002000000080026003c1400000a0034004d6169736f6e00003800000022000200020000009210000007010000"
    "08000300040000000a000400776c616e3100000008000100000000000800050002000000140000000300020002000000"
    "9210000000000000";
const char* const kFamilyAnswer =
    "30000000100000000100000092100000010200000c0002006e6c38303231310006000100220000000800030001000000";

TEST(WiFiChannel, Nl80211AnswersAsRecorded) {
  const auto dump = hex(kInterfaceDump);
  EXPECT_EQ(nl80211Interfaces(dump),
            (std::vector<Nl80211Interface>{{"wlp2s0", 5180}, {"wlan1", std::nullopt}}));
  EXPECT_EQ(genericFamilyId(hex(kFamilyAnswer)), 0x22);

  // Cut anywhere, the reading keeps only whole messages and never reads past the end.
  for (std::size_t length = 0; length < dump.size(); ++length) {
    // The messages are 0x4c and 0x38 bytes long.
    const std::size_t whole = length < 0x4c ? 0 : length < 0x4c + 0x38 ? 1 : 2;
    EXPECT_EQ(nl80211Interfaces(std::span(dump.data(), length)).size(), whole) << length;
  }
  // A message claiming more than was received ends the reading.
  auto lying = dump;
  lying[0] = 0xff;
  EXPECT_TRUE(nl80211Interfaces(lying).empty());
  // An attribute longer than its message is dropped with the rest of it.
  auto badAttribute = dump;
  badAttribute[20] = 0x60;
  EXPECT_EQ(nl80211Interfaces(badAttribute), (std::vector<Nl80211Interface>{{"wlan1", std::nullopt}}));
}

// Whether a receive ends the dump: the reading stops at DONE and at any
// malformed message, a length that wraps when aligned included (it used to
// spin forever on one).
TEST(WiFiChannel, DumpEndsAtDoneOrAMalformedMessage) {
  const auto dump = hex(kInterfaceDump);
  auto wrapping = dump;
  wrapping[0] = wrapping[1] = wrapping[2] = wrapping[3] = 0xff;
  auto pastTheChunk = dump;
  pastTheChunk[0] = 0x4c + 0x38 + 0x14 + 4;
  auto belowAHeader = dump;
  belowAHeader[0] = 8;
  const struct {
    const char* name;
    std::vector<std::uint8_t> chunk;
    bool ends;
  } cases[] = {
      {"whole dump", dump, true},
      {"first message only", std::vector<std::uint8_t>(dump.begin(), dump.begin() + 0x4c), false},
      {"half a header", std::vector<std::uint8_t>(dump.begin(), dump.begin() + 8), false},
      {"length that wraps", wrapping, true},
      {"length past the chunk", pastTheChunk, true},
      {"length below a header", belowAHeader, true},
  };
  for (const auto& c : cases) EXPECT_EQ(endsDump(c.chunk), c.ends) << c.name;
}

TEST(WiFiAwdl, InterfaceStateThroughGetifaddrsInANamespace) {
  std::string failure;
  std::vector<bool> seen;
  bool skipped = false;
  std::optional<Channel> channel = Channel{};
  // Network namespaces belong to the thread that enters them; the ip
  // commands forked from it act in the same one.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      failure = std::strerror(errno);
      return;
    }
    LinuxWiFi wifi;
    // The kernel lists no Wi-Fi interface in a new namespace: the real
    // netlink exchange answers without a channel.
    channel = wifi.currentChannel();
    seen.push_back(wifi.awdlUp());
    auto ip = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.begin(), "ip");
      auto result = testing::runProcess(arguments);
      if (result.exitCode != 0) failure += result.errors;
    };
    // No dummy driver here: a veth pair gives an interface of that name.
    ip({"link", "add", "awdl0", "type", "veth", "peer", "name", "awdl0peer"});
    seen.push_back(wifi.awdlUp());
    ip({"link", "set", "awdl0", "up"});
    seen.push_back(wifi.awdlUp());
    ip({"link", "set", "awdl0", "down"});
    seen.push_back(wifi.awdlUp());
  });
  inside.join();
  if (skipped) GTEST_SKIP() << "no network namespace: " << failure;
  EXPECT_EQ(failure, "");
  EXPECT_EQ(channel, std::nullopt);
  EXPECT_EQ(seen, (std::vector<bool>{false, false, true, false}));
  // The test's own namespace has no such interface.
  EXPECT_FALSE(LinuxWiFi().awdlUp());
}

}  // namespace
}  // namespace pelorin::wifi
