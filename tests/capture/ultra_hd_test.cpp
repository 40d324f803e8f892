/*
 * Tables of cases for two decisions: at which frame rate, if any, a receiver gets 4K, and whether
 * 4K is forced by a setting. The first weighs the receiver's announced limits, its model name and
 * the encoder's frame rate, and gives nothing when one of them rules 4K out. The second looks at
 * an environment value and an app info entry, either of which is enough.
 */
#include "capture/ultra_hd.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

constexpr std::optional<std::int64_t> kNone = std::nullopt;

// Zero stands for a limit the receiver did not state. Both display sizes stay 0, which leaves the
// screen out of the decision.
ReceiverLimits limits(std::int64_t w, std::int64_t h, double f = 0, double p = 0, std::int64_t b = 0) {
  return ReceiverLimits{w, h, f, p, b, 0, 0, false};
}

TEST(UltraHDTest, FrameRateOutcomes) {
  struct Case {
    const char* what;
    std::optional<ReceiverLimits> receiver;
    std::string model;
    std::int64_t encoder;
    std::optional<std::int64_t> expected;
  };
  const std::string known = "Chromecast Ultra";
  // Would get 60 but for the flag: 497664000 is 3840 × 2160 × 60.
  ReceiverLimits refused = limits(3840, 2160, 60, 497664000);
  refused.refusedUltraHD = true;
  ReceiverLimits smallScreen = limits(3840, 2160, 60, 497664000);
  smallScreen.displayWidth = 1920;
  smallScreen.displayHeight = 1080;
  ReceiverLimits bigScreen = smallScreen;
  bigScreen.displayWidth = 3840;
  bigScreen.displayHeight = 2160;
  // Half a display size is not taken as unknown: with the height at 0 the screen fails to count as
  // 4K, even for a known model.
  ReceiverLimits widthOnly = smallScreen;
  widthOnly.displayWidth = 3840;
  widthOnly.displayHeight = 0;
  // A known model stands in for an answer that does not announce 4K, and its name must match
  // exactly, down to case and spaces. Stated limits still apply to it: 62208000 is 1920 × 1080 ×
  // 30 and brings it down to 30. The rate is not lowered to suit the encoder, so an encoder of 30
  // gives nothing unless the receiver's limits lead to 30 as well.
  const Case cases[] = {
      {"never negotiated", std::nullopt, known, 60, 60},
      {"1080p, F 30", limits(1920, 1080, 30), known, 60, 30},
      {"1080p, P of 1080p30", limits(1920, 1080, 0, 62208000), known, 60, 30},
      {"1080p, B under the 60 floor", limits(1920, 1080, 0, 0, 15000000), known, 60, kNone},
      {"1080p, F 30, B above the 30 floor", limits(1920, 1080, 30, 0, 15000000), known, 60, 30},
      {"1080p, F 30, B under the 30 floor", limits(1920, 1080, 30, 0, 11999999), known, 60, kNone},
      {"4K announced, P of 4K60", limits(3840, 2160, 0, 497664000), "", 60, 60},
      {"4K announced, P of 4K30 only", limits(3840, 2160, 0, 248832000), "Other TV", 60, kNone},
      {"4K announced, F 30, P of 4K30", limits(3840, 2160, 30, 248832000), "", 60, 30},
      {"4K announced, F 24", limits(3840, 2160, 24), "", 60, kNone},
      {"refused 4K before", refused, known, 60, kNone},
      {"encoder 30, never negotiated", std::nullopt, known, 30, kNone},
      {"encoder 30, 1080p F 30", limits(1920, 1080, 30), known, 30, 30},
      {"encoder unknown", limits(3840, 2160, 30, 248832000), "", 0, kNone},
      {"4K announced, drives a 1080p screen", smallScreen, known, 60, kNone},
      {"4K announced, drives a 4K screen", bigScreen, "", 60, 60},
      {"display height missing", widthOnly, known, 60, kNone},
      {"3840 × 2159 is not 4K", limits(3840, 2159, 60, 497664000), "", 60, kNone},
      {"3840 × 2159, known model", limits(3840, 2159, 60, 497664000), known, 60, 60},
      {"other model, nothing announced", std::nullopt, "Chromecast", 60, kNone},
      {"model in lower case", std::nullopt, "chromecast ultra", 60, kNone},
      {"model with two spaces", std::nullopt, "Chromecast  Ultra", 60, kNone},
      {"model with a trailing space", std::nullopt, "Google TV Streamer ", 60, kNone},
      {"the other known model", std::nullopt, "Google TV Streamer", 60, 60},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UltraHD::frameRate(c.receiver, c.model, c.encoder), c.expected) << c.what;
  }
}

// Only the exact text "1" or a Boolean true forces 4K. The two are alternatives: false in the
// table does not undo "1", nor does "0" undo true.
TEST(UltraHDTest, ForcedOnlyByOneOrABooleanInfoValue) {
  struct Case {
    std::optional<std::string> environment;
    Json::Value info;  // null: key absent
    bool expected;
  };
  const Case cases[] = {
      {"1", Json::nullValue, true},
      {"1", false, true},
      {std::nullopt, Json::nullValue, false},
      {std::nullopt, true, true},
      {"true", Json::nullValue, false},
      {"yes", false, false},
      {"yes", true, true},
      {"0", true, true},
      {"1 ", Json::nullValue, false},
      {std::nullopt, "true", false},
      {std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    Json::Value table(Json::objectValue);
    // A null case leaves the key out altogether, so it tests absence and not a stored null.
    if (!c.info.isNull()) table["QVRForceUltraHD"] = c.info;
    EXPECT_EQ(UltraHD::forced(c.environment, base::TableAppInfo(table)), c.expected)
        << c.environment.value_or("(unset)") << " / " << table.toStyledString();
  }
}

}  // namespace
}  // namespace pelorin
