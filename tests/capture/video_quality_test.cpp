/*
 * Pins how a video quality is named, sized, fitted to a receiver and stored. The name is the
 * identity: parsing, equality, hashing and JSON go through it, and a size that no name can give
 * leads to no quality at all. Fitting starts from a quality and a set of receiver limits and ends
 * in a preset or a custom size that can be named. The limits have their own JSON form, whose tests
 * check that a record either survives a round trip or is refused whole.
 */
#include "capture/video_quality.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace pelorin {
namespace {

// `uhd2160` is reachable by name only: it is absent from `allCases`, and its size on its own gives
// nothing. Code that lists the cases or looks one up by size will therefore not meet it.
TEST(VideoQualityTest, PresetTables) {
  ASSERT_EQ(VideoQuality::allCases().size(), 10u);
  EXPECT_EQ(VideoQuality::allCases().front().rawValue, "hd720");
  EXPECT_EQ(VideoQuality::allCases()[3].rawValue, "xga1024");
  EXPECT_EQ(VideoQuality::allCases().back().rawValue, "wsxga1050");
  for (const auto& q : VideoQuality::allCases()) {
    EXPECT_NE(q.rawValue, "uhd2160");
    EXPECT_EQ(q.frameRate, 30);
  }
  auto uhd = VideoQuality::fromRawValue("uhd2160");
  ASSERT_TRUE(uhd);
  EXPECT_EQ(uhd->bitRate, 24000000);
  EXPECT_FALSE(VideoQuality::fromSize(3840, 2160));
}

TEST(VideoQualityTest, NamesAndCustomSizes) {
  auto custom = VideoQuality::fromRawValue("custom-1600x1000");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->width, 1600);
  EXPECT_EQ(custom->height, 1000);
  EXPECT_EQ(custom->bitRate, 6500000);
  EXPECT_EQ(custom->frameRate, 30);
  // A custom name is accepted only in its one exact spelling. Leading zeros, signs, odd sizes,
  // stray spaces and another letter case are refused, and so are sizes that belong to a preset,
  // such as 1920x1080, or one size would have two names. The very long figures sit at or past the
  // 64-bit limit and must be refused, not wrapped into range.
  for (const char* name : {"custom-1600x1000x2", "custom-1600x", "custom-x1000", "custom-1601x1000",
                           "custom-01600x1000", "custom-+1600x1000", "custom-1920x1080", "custom-1280x720",
                           "Custom-1600x1000", "hd720 ", "", "custom--1600x1000", "custom-+-1600x1000",
                           "custom-1600x-+1000", "custom---9223372036854775808x1000",
                           "custom-1600x--9223372036854775808", "custom-99999999999999999999x1000"}) {
    EXPECT_FALSE(VideoQuality::fromRawValue(name)) << name;
  }
  struct Size {
    std::int64_t w, h;
    const char* name;
    std::int64_t bitRate;
  };
  // A size that a preset owns comes back under the preset's name, as 1366 × 768 does. Other sizes
  // get a custom name and a bit rate that grows with the picture: 1000 × 600 gives 2,500,000 and
  // 1920 × 1000 gives 7,500,000.
  for (const Size& s : {Size{640, 360, "custom-640x360", 2000000}, Size{1000, 600, "custom-1000x600", 2500000},
                        Size{1600, 1000, "custom-1600x1000", 6500000}, Size{1920, 1000, "custom-1920x1000", 7500000},
                        Size{1920, 1078, "custom-1920x1078", 8000000}, Size{1366, 768, "hd768Wide", 4000000}}) {
    auto q = VideoQuality::fromSize(s.w, s.h);
    ASSERT_TRUE(q) << s.name;
    EXPECT_EQ(q->rawValue, s.name);
    EXPECT_EQ(q->bitRate, s.bitRate) << s.name;
  }
  // Each size misses by the smallest step: 638 and 358 are just under the 640 × 360 minimum, 1082
  // is just over the greatest height, and 641 is odd.
  EXPECT_FALSE(VideoQuality::fromSize(638, 360));
  EXPECT_FALSE(VideoQuality::fromSize(1920, 1082));
  EXPECT_FALSE(VideoQuality::fromSize(641, 360));
  EXPECT_FALSE(VideoQuality::fromSize(640, 358));
}

TEST(VideoQualityTest, EqualityIsByNameOnly) {
  // Same name but another bit rate and frame rate: still equal. The hash has to ignore the same
  // fields, since equal values with different hashes break unordered containers. Code that must
  // notice a changed bit rate has to compare that field itself.
  VideoQuality fast{"uhd2160", 3840, 2160, 40000000, 60};
  EXPECT_EQ(fast, *VideoQuality::fromRawValue("uhd2160"));
  EXPECT_EQ(std::hash<VideoQuality>()(fast), std::hash<VideoQuality>()(*VideoQuality::fromRawValue("uhd2160")));
}

TEST(VideoQualityTest, FittedIntoReceivers) {
  const auto full = *VideoQuality::fromRawValue("fullHD1080");
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  struct Case {
    ReceiverLimits limits;
    // An empty result has two meanings the caller cannot tell apart: the quality already fits, or
    // no nameable size would.
    const char* expected;  // nullptr: nothing
  };
  // A limit of zero or below does not restrict. A pixel rate is divided by the 30 frames per
  // second: 27,648,000 / 30 = 921,600 = 1280 × 720. For 1366 × 768 the height ratio, 768 / 1080 =
  // 0.7111, is the smaller one, so the width becomes 1365.3 and is brought down to the even 1364.
  // The `huge` rows would overflow if a limit were multiplied by 1920 or 1080 in 64-bit integers.
  const Case cases[] = {
      {{1280, 720, 0, 0, 0, 0, 0, false}, "hd720"},           // tie: the width decides
      {{0, 0, 0, 27648000, 0, 0, 0, false}, "hd720"},         // pixel-rate budget
      {{1366, 768, 0, 0, 0, 0, 0, false}, "custom-1364x768"}, // height decides, 1365 rounds down
      {{0, 0, 0, 0, 0, 0, 0, false}, nullptr},
      {{1920, 1080, 60, 124416000, 0, 0, 0, false}, nullptr},
      {{320, 180, 0, 0, 0, 0, 0, false}, nullptr},            // below the custom range
      // Stored limits may hold any figure.
      {{0, 0, 0, std::nan(""), 0, 0, 0, false}, nullptr},
      {{0, 0, 0, inf, 0, 0, 0, false}, nullptr},
      {{0, 0, 0, -inf, 0, 0, 0, false}, nullptr},
      {{0, 0, 0, 1e300, 0, 0, 0, false}, nullptr},
      {{huge, 720, 0, 0, 0, 0, 0, false}, "hd720"},   // the height decides; no 64-bit overflow
      {{1280, huge, 0, 0, 0, 0, 0, false}, "hd720"},  // the width decides
      {{huge, huge, 0, 0, 0, 0, 0, false}, nullptr},
      {{-5, -5, 0, 0, 0, 0, 0, false}, nullptr},
      {{0, 0, 0, 9.4e100, 0, 0, 0, false}, nullptr},
  };
  for (const auto& c : cases) {
    auto fitted = full.fitted(c.limits);
    if (c.expected) {
      ASSERT_TRUE(fitted) << c.expected;
      EXPECT_EQ(fitted->rawValue, c.expected);
    } else {
      EXPECT_FALSE(fitted) << (fitted ? fitted->rawValue : "");
    }
  }
  EXPECT_FALSE(VideoQuality::fromRawValue("hd720")->fitted({}));
  // The pixel budget keeps its fraction (901,550.97 pixels per frame): a
  // whole-number budget would give 1265 × 711, so 1264 × 710.
  auto budget = full.fitted({0, 0, 0, 27046529, 0, 0, 0, false});
  ASSERT_TRUE(budget);
  // 901,550.97 × 16 / 9 is about 1,602,757.3, just over 1266² = 1,602,756, so the width stays
  // 1266. With the fraction dropped it is 1,602,755.6, just under, and the width would fall to
  // 1265.
  EXPECT_EQ(budget->rawValue, "custom-1266x712");
  // The same limits turn `fullHD1080` into `hd720`, but starting from `uhd2160` they give nothing.
  EXPECT_FALSE(VideoQuality::fromRawValue("uhd2160")->fitted({1280, 720, 0, 0, 0, 0, 0, false}));
}

TEST(VideoQualityTest, FittingSkipsSizesNoNameGives) {
  constexpr std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  // A quality made from its fields with sizes no name can give.
  for (const VideoQuality& odd : {VideoQuality{"zero", 0, 0, 0, 30}, VideoQuality{"flat", 1920, 0, 0, 30},
                                  VideoQuality{"negative", -1920, 1080, 0, 30},
                                  VideoQuality{"vast", huge, huge, 0, 30}}) {
    // The limits set both a size and a pixel rate, so the odd sizes meet both kinds of
    // restriction. A zero side would end up as a divisor in a ratio, and two sides of `huge`
    // overflow when multiplied; the answer must be empty in either case.
    EXPECT_FALSE(odd.fitted({1280, 720, 0, 27648000, 0, 0, 0, false})) << odd.rawValue;
  }
}

TEST(VideoQualityTest, AspectRatioLabels) {
  // The ≈ marks a ratio that is close but not exact: 1366 / 768 is 1.7786, while 16 / 9 is 1.7778.
  EXPECT_EQ(VideoQuality::fromRawValue("hd768")->aspectRatio(), "≈ 16:9");
  EXPECT_EQ(VideoQuality::fromRawValue("hd768Wide")->aspectRatio(), "≈ 16:9");
  EXPECT_EQ(VideoQuality::fromRawValue("wxga800")->aspectRatio(), "16:10");
  EXPECT_EQ(VideoQuality::fromRawValue("fullHD1080")->aspectRatio(), "16:9");
  EXPECT_EQ(VideoQuality::fromRawValue("xga1024")->aspectRatio(), "4:3");
  EXPECT_EQ(VideoQuality::fromRawValue("sxga1024")->aspectRatio(), "5:4");
}

TEST(VideoQualityTest, StoredAsItsName) {
  EXPECT_EQ(VideoQuality::fromRawValue("hd900")->toJson(), Json::Value("hd900"));
  EXPECT_EQ(VideoQuality::fromJson("hd900").bitRate, 6000000);
  // An odd and far too small custom size, a number and a null all end in the same exception with
  // the same text, so a caller needs to handle only one kind of refusal.
  for (const Json::Value& bad : {Json::Value("custom-7x7"), Json::Value(7), Json::Value(Json::nullValue)}) {
    try {
      VideoQuality::fromJson(bad);
      ADD_FAILURE() << "accepted " << bad.toStyledString();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Unsupported video resolution");
    }
  }
}

TEST(ReceiverLimitsTest, JsonKeepsEveryFieldAndRefusesWrongTypes) {
  const ReceiverLimits limits{1920, 1080, 29.97, 124416000.5, 16000000, 3840, 2160, true};
  ASSERT_TRUE(limits.toJson());
  EXPECT_EQ(limits.toJson()->size(), 8u);
  EXPECT_EQ(ReceiverLimits::fromJson(*limits.toJson()), limits);
  // A missing field reads as zero or false, so a record with fewer fields still loads. A field of
  // the wrong type refuses the whole record instead of being skipped.
  EXPECT_EQ(ReceiverLimits::fromJson(Json::Value(Json::objectValue)), ReceiverLimits{});
  Json::Value refused(Json::objectValue);
  refused["refusedUltraHD"] = true;
  EXPECT_EQ(ReceiverLimits::fromJson(refused), (ReceiverLimits{0, 0, 0, 0, 0, 0, 0, true}));
  Json::Value partial(Json::objectValue);
  partial["maxWidth"] = 1280;
  EXPECT_EQ(ReceiverLimits::fromJson(partial), (ReceiverLimits{1280, 0, 0, 0, 0, 0, 0, false}));
  partial["refusedUltraHD"] = "yes";
  EXPECT_FALSE(ReceiverLimits::fromJson(partial));
  // The faulty flag is taken out first, so the fractional height is the only possible reason for
  // the next refusal.
  partial.removeMember("refusedUltraHD");
  partial["maxHeight"] = 720.5;
  EXPECT_FALSE(ReceiverLimits::fromJson(partial));
}

// jsoncpp would write a non-finite figure as null or as a number that cannot
// be read back, and the next read would lose the TV's whole record.
TEST(ReceiverLimitsTest, NonFiniteFiguresAreNotEncoded) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (double bad : {std::nan(""), inf, -inf}) {
    EXPECT_FALSE((ReceiverLimits{0, 0, bad, 0, 0, 0, 0, true}.toJson())) << bad;
    EXPECT_FALSE((ReceiverLimits{0, 0, 0, bad, 0, 0, 0, true}.toJson())) << bad;
  }
  // Finite extremes must survive being written as text and read back. The greatest 64-bit integer
  // needs an integer path throughout, because a double holds whole numbers exactly only up to
  // 2^53.
  const ReceiverLimits extreme{std::numeric_limits<std::int64_t>::max(), -1, 1e308, -1e-300, 0, 0, 0, false};
  const auto text = Json::writeString(Json::StreamWriterBuilder(), *extreme.toJson());
  Json::Value read;
  std::string errors;
  std::istringstream in(text);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &read, &errors)) << errors;
  EXPECT_EQ(ReceiverLimits::fromJson(read), extreme);
}

}  // namespace
}  // namespace pelorin
