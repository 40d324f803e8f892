// Random stored values through the profile and limits decoders: nothing may
// crash, and whatever reads must write back to the same value.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "model/cast_preferences.h"
#include "model/device_profile.h"

namespace pelorin {
namespace {

// One seeded generator feeds every draw, so a seed gives the same records on each run with the
// same standard library. Adding, dropping or reordering a draw shifts all the values after it,
// which can change how many records turn out readable.
class JsonFuzzer {
 public:
  explicit JsonFuzzer(std::uint32_t seed) : random_(seed) {}

  // A value shaped like a profile or limits record, with members dropped,
  // retyped or pushed to extremes.
  Json::Value profileLike() {
    static const char* const members[] = {"mode",   "quality", "ultraHD", "readability", "placement",
                                          "mainDisplay", "serial", "screens", "arrangement"};
    Json::Value value(Json::objectValue);
    for (const char* member : members) {
      // One member in sixteen is left out, and one in twelve of the rest gets a value of a random
      // type. About a quarter of the records keep all nine members with plausible values: (15/16 ×
      // 11/12)^9 is about 0.26.
      if (chance(16)) continue;
      value[member] = chance(12) ? any(3) : plausible(member);
    }
    return chance(20) ? any(4) : value;
  }

  Json::Value limitsLike() {
    static const char* const members[] = {"maxWidth",     "maxHeight",    "maxFrameRate",  "maxPixelsPerSecond",
                                          "maxBitRate",   "displayWidth", "displayHeight", "refusedUltraHD"};
    Json::Value value(Json::objectValue);
    for (const char* member : members) {
      if (chance(4)) continue;
      value[member] = chance(4) ? any(2) : number();
    }
    return value;
  }

 private:
  // Draws from 0 to oneIn - 1 and succeeds on 0, so chance(2) is an even coin. oneIn must be at
  // least 1, or the range would be reversed.
  bool chance(int oneIn) { return std::uniform_int_distribution<int>(0, oneIn - 1)(random_) == 0; }

  Json::Value plausible(const std::string& member) {
    if (member == "mode") return pick({"Écran", "Fenêtre", "Second écran", "écran", ""});
    if (member == "quality") return pick({"hd720", "fullHD1080", "uhd2160", "custom-1000x600", "custom-9x9", "x"});
    if (member == "placement") return pick({"left", "right", "above", "below", "Left"});
    if (member == "readability") return chance(4) ? pick({"largeText", "x"}) : number();
    if (member == "ultraHD" || member == "mainDisplay") return Json::Value(chance(2));
    if (member == "arrangement") {
      Json::Value arrangement(Json::objectValue);
      arrangement["style"] = pick({"even", "focus", "full", "odd"});
      arrangement["main"] = number();
      arrangement["hidden"] = Json::Value(Json::arrayValue);
      // Up to five entries, which may repeat or be far too large for a tile index. The count is
      // drawn once, in the loop's first clause.
      for (int i = std::uniform_int_distribution<int>(0, 5)(random_); i > 0; --i) {
        arrangement["hidden"].append(chance(6) ? any(1) : number());
      }
      return arrangement;
    }
    return number();
  }

  Json::Value pick(std::initializer_list<const char*> texts) {
    // The list must not be empty: size() - 1 is unsigned and would wrap to the largest index.
    auto index = std::uniform_int_distribution<std::size_t>(0, texts.size() - 1)(random_);
    return Json::Value(*(texts.begin() + index));
  }

  Json::Value number() {
    // Seven of the fourteen outcomes are extremes or odd values; 7 to 13 fall to the default, so
    // half the numbers are whole ones from 0 to 4999.
    switch (std::uniform_int_distribution<int>(0, 13)(random_)) {
      case 0:
        return Json::Value(std::numeric_limits<double>::quiet_NaN());
      case 1:
        return Json::Value(chance(2) ? std::numeric_limits<double>::infinity()
                                     : -std::numeric_limits<double>::infinity());
      case 2:
        return Json::Value(Json::UInt64(std::numeric_limits<std::uint64_t>::max() - (random_() % 3)));
      case 3:
        return Json::Value(Json::Int64(std::numeric_limits<std::int64_t>::min() + (random_() % 3)));
      case 4:
        // Gives 4294967295, 4294967296 or 4294967297: the last value that fits 32 unsigned bits
        // and the first two that do not.
        return Json::Value(Json::UInt64(4294967295ull + (random_() % 3)));
      case 5:
        return Json::Value(std::uniform_real_distribution<double>(-1e12, 1e12)(random_));
      case 6:
        return Json::Value(-Json::Int64(random_() % 5000));
      default:
        return Json::Value(Json::Int64(random_() % 5000));
    }
  }

  Json::Value any(int depth) {
    // At depth 0 the draw stops at 4, which leaves out arrays and objects. Each container passes
    // depth - 1 to its contents, so the recursion ends: any(1) gives at most a container of plain
    // values.
    switch (std::uniform_int_distribution<int>(0, depth > 0 ? 6 : 4)(random_)) {
      case 0:
        return Json::Value();
      case 1:
        return Json::Value(chance(2));
      case 2:
        return number();
      case 3:
        return Json::Value(std::string("\xff\xc3(\x80") + std::to_string(random_()));
      case 4:
        return Json::Value("");
      case 5: {
        Json::Value array(Json::arrayValue);
        for (int i = std::uniform_int_distribution<int>(0, 3)(random_); i > 0; --i) array.append(any(depth - 1));
        return array;
      }
      default: {
        Json::Value object(Json::objectValue);
        for (int i = std::uniform_int_distribution<int>(0, 3)(random_); i > 0; --i) {
          object[std::to_string(random_() % 7)] = any(depth - 1);
        }
        return object;
      }
    }
  }

  std::mt19937 random_;
};

TEST(StoredRecordDecoders, RandomProfilesReadBackAsTheyWereRead) {
  JsonFuzzer fuzzer(20261216);
  int readable = 0;
  for (int i = 0; i < 20000; ++i) {
    Json::Value json = fuzzer.profileLike();
    auto profile = DeviceProfile::decode(json);
    if (!profile) continue;
    ++readable;
    // Compares two decoded profiles and not the JSON texts, because decoding may adjust a value,
    // as readability 120 becomes 115. A written form that no longer reads gives an empty optional
    // and fails here too.
    EXPECT_EQ(DeviceProfile::decode(profile->json()), profile) << json.toStyledString();
  }
  // The generator must reach the decoder's success path too.
  EXPECT_GT(readable, 100);
}

TEST(StoredRecordDecoders, RandomLimitsStoreAndReadBackClean) {
  JsonFuzzer fuzzer(4242);
  base::MemoryDefaults defaults;
  CastPreferences preferences(defaults);
  int readable = 0;
  for (int i = 0; i < 20000; ++i) {
    Json::Value stored(Json::objectValue);
    stored["tv"] = fuzzer.limitsLike();
    defaults.set("receiverLimits", stored);
    auto limits = preferences.receiverLimits("tv");
    if (!limits) continue;
    ++readable;
    // NaN and the infinities fail isfinite, so limits that read must not carry them through.
    for (double figure : {limits->maxFrameRate, limits->maxPixelsPerSecond}) {
      EXPECT_TRUE(std::isfinite(figure) && figure >= 0) << stored.toStyledString();
    }
    for (std::int64_t figure :
         {limits->maxWidth, limits->maxHeight, limits->maxBitRate, limits->displayWidth, limits->displayHeight}) {
      EXPECT_TRUE(figure >= 0 && figure <= std::numeric_limits<std::int32_t>::max()) << stored.toStyledString();
    }
    // What was read is what a write stores: the entry never disappears.
    preferences.setReceiverLimits(*limits, "tv");
    EXPECT_EQ(preferences.receiverLimits("tv"), limits) << stored.toStyledString();
  }
  EXPECT_GT(readable, 100);
}

TEST(StoredRecordDecoders, RandomProfileStoresLoadWithoutLosingEntries) {
  JsonFuzzer fuzzer(7);
  for (int round = 0; round < 300; ++round) {
    base::MemoryDefaults defaults;
    Json::Value stored(Json::objectValue);
    for (int tv = 0; tv < 6; ++tv) stored["tv-" + std::to_string(tv)] = fuzzer.profileLike();
    defaults.set("deviceProfiles", stored);
    CastPreferences preferences(defaults);
    DeviceProfile fresh = preferences.profile("nouvelle", *VideoQuality::fromRawValue("hd720"));
    // A stored serial can be 4294967295, so simply adding one to the largest would wrap to the 0
    // refused here.
    EXPECT_NE(fresh.serial, 0u);
    for (const auto& [id, profile] : preferences.profiles()) {
      if (id != "nouvelle") { EXPECT_NE(profile.serial, fresh.serial); }
    }
    Json::Value rewritten = *defaults.dictionary("deviceProfiles");
    // The names come from the input, so entries that could not be decoded must survive the rewrite
    // as well.
    for (const std::string& id : stored.getMemberNames()) EXPECT_TRUE(rewritten.isMember(id)) << id;
  }
}

}  // namespace
}  // namespace pelorin
