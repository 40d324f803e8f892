/*
 * Checks which texts name a cast mode and how a device profile travels to and from JSON. One test
 * fills a profile, writes it with json() and decodes the result; another takes handwritten
 * records, turns each into a value with parse() and passes it to DeviceProfile::decode, which
 * gives a profile or nothing. Each test builds its own data, so they can run in any order.
 */
#include "model/device_profile.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>

#include "support/cast_values.h"

namespace pelorin {
namespace {

using testing::quality;

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a function
  // that returns one. After malformed text the caller goes on, with the test already marked as
  // failed.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

TEST(CastMode, RawValuesMatchExactly) {
  EXPECT_EQ(cast_mode::fromRawValue("Écran"), CastMode::screen);
  EXPECT_EQ(cast_mode::fromRawValue("Fenêtre"), CastMode::window);
  EXPECT_EQ(cast_mode::fromRawValue("Second écran"), CastMode::extended);
  EXPECT_EQ(cast_mode::fromRawValue("écran"), std::nullopt);
  EXPECT_EQ(cast_mode::fromRawValue("Ecran"), std::nullopt);
  EXPECT_EQ(cast_mode::fromRawValue("Second Écran"), std::nullopt);
  // Window mode still reads from its raw value but is not among the modes offered.
  EXPECT_EQ((std::vector<CastMode>(cast_mode::offered.begin(), cast_mode::offered.end())),
            (std::vector<CastMode>{CastMode::screen, CastMode::extended}));
}

TEST(DeviceProfile, WritesQualityAbove1080pAsFullHDWithTheUltraHDMark) {
  struct Case {
    std::string quality;
    std::string written;
    bool ultraHD;
  };
  for (const Case& c : std::vector<Case>{{"uhd2160", "fullHD1080", true},
                                         {"fullHD1080", "fullHD1080", false},
                                         {"hd720", "hd720", false},
                                         {"custom-1000x600", "custom-1000x600", false}}) {
    DeviceProfile profile;
    profile.mode = CastMode::extended;
    profile.quality = quality(c.quality);
    profile.readability = DisplayReadability(175);
    profile.placement = DisplayPosition::above;
    profile.mainDisplay = true;
    profile.serial = 4294967295u;
    profile.screens = 4;
    profile.arrangement = TileArrangement{TileArrangement::Style::focus, 2, {1, 3}};
    Json::Value json = profile.json();
    EXPECT_EQ(json["quality"].asString(), c.written) << c.quality;
    // The mark is left out, not written as false, for qualities that do not need it.
    EXPECT_EQ(json.isMember("ultraHD"), c.ultraHD) << c.quality;
    if (c.ultraHD) { EXPECT_TRUE(json["ultraHD"].asBool()); }
    // uhd2160 goes out as fullHD1080 with ultraHD true, and only reading both brings uhd2160 back.
    EXPECT_EQ(DeviceProfile::decode(json), profile) << c.quality;
  }
}

TEST(DeviceProfile, ReadsOptionalMembersAndRefusesWrongOnes) {
  // The closing part of a record, without its braces. Records that need another value for one of
  // these members are spelled out, so no member appears twice.
  const std::string base =
      R"("mode": "Fenêtre", "readability": 100, "placement": "left", "mainDisplay": false, "serial": 7)";
  struct Case {
    std::string json;
    std::optional<std::string> quality;  // nothing: unreadable
    std::int64_t readability = 100;
    std::int64_t screens = 1;
  };
  // A true ultraHD turns even hd720 into uhd2160 but does not rescue an unknown quality. An odd
  // readability is adjusted, not refused: 120 becomes 115, largeText 200 and an unknown word 100.
  // Serials 0 and 4294967295 pass, while a missing, negative or larger one refuses the whole
  // record, as do a wrong type in screens or ultraHD and an arrangement without its hidden list.
  // Unknown members are ignored, and a missing screens count means 1.
  const std::vector<Case> cases = {
      {R"({"quality": "hd720", )" + base + "}", "hd720"},
      {R"({"quality": "hd720", "ultraHD": true, )" + base + "}", "uhd2160"},
      {R"({"quality": "hd720", "ultraHD": false, )" + base + "}", "hd720"},
      {R"({"quality": "nope", "ultraHD": true, )" + base + "}", std::nullopt},
      {R"({"quality": "custom-1000x600", "screens": 2, "unknown": [1], )" + base + "}", "custom-1000x600", 100, 2},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 120, "placement": "left", "mainDisplay": false, "serial": 0})",
       "hd720", 115},
      {R"({"mode": "Écran", "quality": "hd720", "readability": "largeText", "placement": "left", "mainDisplay": false, "serial": 1})",
       "hd720", 200},
      {R"({"mode": "Écran", "quality": "hd720", "readability": "gros", "placement": "left", "mainDisplay": false, "serial": 1})",
       "hd720", 100},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 100, "placement": "left", "mainDisplay": false, "serial": 4294967295})",
       "hd720"},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 100, "placement": "left", "mainDisplay": false, "serial": 4294967296})",
       std::nullopt},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 100, "placement": "left", "mainDisplay": false, "serial": -1})",
       std::nullopt},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 100, "placement": "left", "mainDisplay": false, "serial": 1e300})",
       std::nullopt},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 100, "placement": "left", "mainDisplay": false})",
       std::nullopt},
      {R"({"mode": "écran", "quality": "hd720", )" + base.substr(base.find("\"readability")) + "}", std::nullopt},
      {R"({"quality": "hd720", "screens": "2", )" + base + "}", std::nullopt},
      {R"({"quality": "hd720", "screens": 1e40, )" + base + "}", std::nullopt},
      {R"({"quality": "hd720", "ultraHD": 1, )" + base + "}", std::nullopt},
      {R"({"quality": "hd720", "arrangement": {"style": "even", "main": 0}, )" + base + "}", std::nullopt},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 100, "placement": "behind", "mainDisplay": false, "serial": 1})",
       std::nullopt},
      {R"({"mode": "Écran", "quality": "hd720", "readability": 100, "placement": "left", "mainDisplay": "no", "serial": 1})",
       std::nullopt},
      {R"(["Écran"])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto profile = DeviceProfile::decode(parse(c.json));
    // Stops at the first mismatch, so the reads of *c.quality below have a value behind them.
    ASSERT_EQ(profile.has_value(), c.quality.has_value()) << c.json;
    if (!profile) continue;
    EXPECT_EQ(profile->quality.rawValue, *c.quality) << c.json;
    EXPECT_EQ(profile->readability.percent(), c.readability) << c.json;
    EXPECT_EQ(profile->screens, c.screens) << c.json;
    if (c.json.find("arrangement") == std::string::npos) {
      EXPECT_EQ(profile->arrangement, TileArrangement{}) << c.json;
    }
  }
}

}  // namespace
}  // namespace pelorin
