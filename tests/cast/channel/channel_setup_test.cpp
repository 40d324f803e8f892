// The receiver list and the volume record, without any network.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "base/virtual_main_queue.h"
#include "cast/cast_channel.h"

namespace pelorin {
namespace {

using Apps = std::vector<std::string>;
// Order matters here: the expectations below compare whole lists, so a swapped pair fails.
const Apps kDefault = {"674A0243", "0F5096E8"};

TEST(CastChannelReceivers, EnvironmentChoosesOneApplicationOnlyWhenWellFormed) {
  struct Case {
    std::optional<std::string> value;
    Apps expected;
  };
  // Only exactly eight hex digits count, and lower case comes back as upper case: "0f5096e8" gives
  // "0F5096E8". Seven or nine digits, a G or a leading space give the whole default list, not an
  // error.
  for (const Case& c : {
           Case{std::nullopt, kDefault},
           Case{"0f5096e8", {"0F5096E8"}},
           Case{"ABCDEF12", {"ABCDEF12"}},
           Case{"0F5096E", kDefault},
           Case{"0F5096E80", kDefault},
           Case{"0F5096EG", kDefault},
           Case{" F5096E8", kDefault},
           Case{"", kDefault},
       }) {
    CastChannel::Environment environment = {{"HOME", "/root"}};
    // The unset case leaves the key out of the map, which keeps it distinct from the case that
    // sets an empty string.
    if (c.value) environment["ORVANTA_RECEIVER"] = *c.value;
    EXPECT_EQ(CastChannel::receivers(environment), c.expected) << c.value.value_or("(unset)");
  }
}

TEST(CastChannelReceivers, PreferredApplicationMovesFirst) {
  base::VirtualMainQueue queue;
  struct Case {
    CastChannel::Environment environment;
    std::optional<std::string> preferred;
    Apps expected;
  };
  // A preference only reorders the list. "DEADBEEF" is not in it and is not added, and the single
  // application from the environment stays alone even when another one is preferred.
  for (const Case& c : {
           Case{{}, "0F5096E8", {"0F5096E8", "674A0243"}},
           Case{{}, "674A0243", kDefault},
           Case{{}, "DEADBEEF", kDefault},
           Case{{}, std::nullopt, kDefault},
           Case{{{"ORVANTA_RECEIVER", "12345678"}}, "0F5096E8", {"12345678"}},
       }) {
    // Construction alone settles the order, so the channel is never connected, and the attempt
    // count is still 0 even when the preference moved an entry.
    CastChannel channel({queue, nullptr, {}}, c.environment, c.preferred);
    EXPECT_EQ(channel.receivers(), c.expected) << c.preferred.value_or("(none)");
    EXPECT_EQ(channel.attempt(), 0);
  }
}

TEST(CastChannelVolume, JsonFormNeedsAllThreeMembers) {
  CastChannel::ReceiverVolume volume{0.35, true, "attenuation"};
  EXPECT_EQ(CastChannel::ReceiverVolume::fromJson(volume.json()), volume);
  auto parse = [](const std::string& text) {
    Json::Value value;
    std::istringstream in(text);
    Json::CharReaderBuilder builder;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, nullptr)) << text;
    return CastChannel::ReceiverVolume::fromJson(value);
  };
  // An integer level is accepted as a number, and an empty control type still counts as present.
  EXPECT_EQ(parse(R"({"level":1,"muted":false,"controlType":""})"),
            (CastChannel::ReceiverVolume{1, false, ""}));
  // Each text is valid JSON, so the refusal comes from fromJson: a missing member, a wrong type or
  // an array gives no record, never a default or a converted value.
  for (const char* bad : {R"({"level":0.5,"muted":false})", R"({"level":"0.5","muted":false,"controlType":""})",
                          R"({"level":0.5,"muted":0,"controlType":""})", R"({"level":0.5,"muted":true,"controlType":null})",
                          R"([0.5,true,""])"}) {
    EXPECT_EQ(parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace pelorin
