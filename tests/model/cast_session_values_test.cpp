// The figures and texts of a Cast session that are pure functions: start
// values, negotiated rates, receiver limits, pointer regions, the transport
// text, the typed formatter and the end-of-session summary.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "model/cast_model.h"
#include "model/cast_session_summary.h"
#include "model/cast_session_texts.h"
#include "model/cast_start_values.h"
#include "model/printf_text.h"
#include "support/cast_values.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using testing::quality;

// One screen at this quality and text size; 2560 × 1440 is no preset, only
// the 4K rule lets it through.
DeviceProfile profileOf(const std::string& name, std::int64_t readability) {
  DeviceProfile profile;
  // Filled in by hand, because this size is not among the presets that the quality() helper is
  // asked for elsewhere.
  if (name == "qhd-test") {
    profile.quality.rawValue = name;
    profile.quality.width = 2560;
    profile.quality.height = 1440;
    profile.quality.bitRate = 16'000'000;
    profile.quality.frameRate = 30;
  } else {
    profile.quality = quality(name);
  }
  profile.readability = DisplayReadability(readability);
  return profile;
}

TEST(CastStartValuesTest, PictureOfTheProfile) {
  struct Case {
    const char* profileQuality;
    std::int64_t readability;
    // The frame rate at which 4K may be sent, or empty when 4K is not possible.
    std::optional<std::int64_t> ultraHD;
    const char* effective;
    std::int64_t bitRate, frameRate, scale, readabilityOut;
  };
  // Without 4K, uhd2160 falls back to fullHD1080 and its text size returns to 100, whereas
  // hd768Wide, which needs no fallback, keeps 150. At 60 images/s the larger pictures get half as
  // much bit rate again: 24 becomes 36 Mb/s for uhd2160, 16 becomes 24 for qhd-test. The scale
  // grows with the picture: 2560 × 1440 has about 1.78 times the pixels of 1920 × 1080 and expects
  // 2.
  const Case cases[] = {
      {"hd720", 100, std::nullopt, "hd720", 6'000'000, 60, 1, 100},
      {"uhd2160", 200, std::nullopt, "fullHD1080", 12'000'000, 60, 1, 100},
      {"uhd2160", 200, 30, "uhd2160", 24'000'000, 30, 4, 200},
      {"uhd2160", 100, 60, "uhd2160", 36'000'000, 60, 4, 100},
      {"qhd-test", 100, 60, "qhd-test", 24'000'000, 60, 2, 100},
      {"hd768Wide", 150, std::nullopt, "hd768Wide", 6'000'000, 60, 1, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profileQuality) + " " + std::to_string(c.readability));
    const DeviceProfile profile = profileOf(c.profileQuality, c.readability);
    CastStartPicture start = CastStartPicture::of(profile, c.ultraHD);
    EXPECT_EQ(start.effective.rawValue, c.effective);
    EXPECT_EQ(start.streamBitRate, c.bitRate);
    EXPECT_EQ(start.streamFrameRate, c.frameRate);
    EXPECT_EQ(start.pictureScale, c.scale);
    EXPECT_EQ(start.readability.percent(), c.readabilityOut);
    // The session picture takes its size from the effective quality but its rates from the stream,
    // which can differ from those of the preset.
    VideoQuality picture = start.sessionPicture();
    EXPECT_EQ(picture.width, start.effective.width);
    EXPECT_EQ(picture.bitRate, start.streamBitRate);
    EXPECT_EQ(picture.frameRate, start.streamFrameRate);
  }
  // Two presets have a short label; the other sizes are written as width × height.
  EXPECT_EQ(qualityLabel(quality("hd768Wide")), "1366 × 768");
  EXPECT_EQ(qualityLabel(quality("custom-1000x600")), "1000 × 600");
  EXPECT_EQ(qualityLabel(quality("fullHD1080")), "1080p");
  EXPECT_EQ(qualityLabel(quality("uhd2160")), "4K");
}

TEST(CastStartValuesTest, SwitchesAreReadExactly) {
  struct Case {
    SessionEnvironment environment;
    bool audio;
    std::optional<std::int64_t> offered;
    bool legacy;
  };
  // Values are compared as exact text or dropped. "true" does not switch the sound off, and "1.10"
  // is not "1.1" although the numbers are equal. A delay of 30 or 500 is ignored, not brought to
  // the nearest accepted value, so the session behaves as if the variable were unset.
  const std::vector<Case> cases = {
      {{}, true, std::nullopt, false},
      {{{"ORVANTA_NO_AUDIO", "1"}}, false, std::nullopt, false},
      {{{"ORVANTA_NO_AUDIO", "true"}}, true, std::nullopt, false},
      {{{"ORVANTA_OFFER_DELAY_MS", "300"}}, true, 300, false},
      {{{"ORVANTA_OFFER_DELAY_MS", "30"}}, true, std::nullopt, false},
      {{{"ORVANTA_OFFER_DELAY_MS", "500"}}, true, std::nullopt, false},
      {{{"ORVANTA_LATENCY", "1.1"}}, true, std::nullopt, true},
      {{{"ORVANTA_LATENCY", "1.10"}}, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    CastStartSwitches s = CastStartSwitches::read(c.environment);
    EXPECT_EQ(s.audioAllowed, c.audio);
    EXPECT_EQ(s.offeredDelay, c.offered);
    EXPECT_EQ(s.legacy, c.legacy);
  }
}

TEST(CastStartValuesTest, PlayoutDelayAndFloor) {
  struct Case {
    CastPriority priority;
    std::optional<std::int64_t> offered, remembered, floor;
    std::int64_t delay;
    std::optional<std::int64_t> floorOut;
  };
  // In reactive mode a remembered 130 starts at 160, one step slower, and with nothing remembered
  // the start is 200. A floor of 250 then lifts that 160 to 250. Sharp ignores the remembered 100.
  // An offered delay goes before the rest: 300 is used although cinema would start at 400. The
  // floor is handed back even when it changes nothing, as with 120 under cinema.
  const std::vector<Case> cases = {
      {CastPriority::reactive, std::nullopt, 130, std::nullopt, 160, std::nullopt},
      {CastPriority::reactive, std::nullopt, std::nullopt, std::nullopt, 200, std::nullopt},
      {CastPriority::reactive, std::nullopt, 130, 250, 250, 250},
      {CastPriority::sharp, std::nullopt, 100, std::nullopt, 200, std::nullopt},
      {CastPriority::cinema, std::nullopt, std::nullopt, 120, 400, 120},
      {CastPriority::cinema, 300, 130, std::nullopt, 300, std::nullopt},
  };
  for (const Case& c : cases) {
    CastStartDelay d = CastStartDelay::choose(c.priority, c.offered, c.remembered, c.floor);
    EXPECT_EQ(d.playoutDelay, c.delay);
    EXPECT_EQ(d.floor, c.floorOut);
  }
}

TEST(CastStartValuesTest, NegotiatedRates) {
  struct Case {
    std::int64_t f, r, effective, frameRate, maximum;
  };
  // A zero as first argument gives 30 images/s, and a zero as second leaves the effective bit rate
  // as the base. At 60 images/s the ceiling is 1.5 times the effective rate: 4 Mb/s gives 6, and
  // an answer of 9 is cut to 6. An answer below the ceiling is kept, as with 3 Mb/s.
  for (const Case& c : std::vector<Case>{{0, 0, 4'000'000, 30, 4'000'000},
                                         {60, 0, 4'000'000, 60, 6'000'000},
                                         {60, 9'000'000, 4'000'000, 60, 6'000'000},
                                         {30, 3'000'000, 4'000'000, 30, 3'000'000},
                                         {30, 4'000'000, 4'000'000, 30, 4'000'000}}) {
    NegotiatedRates rates = NegotiatedRates::of(c.f, c.r, c.effective);
    EXPECT_EQ(rates.frameRate, c.frameRate);
    EXPECT_EQ(rates.maximumBitRate, c.maximum);
  }
}

TEST(CastStartValuesTest, ReceiverLimitsFromTheAnswerAreCleaned) {
  // The receiver's answer arrives as a plain C struct whose figures may be negative or not a
  // number. Those become 0, meaning unknown, while the good figures beside them pass through.
  pn_receiver_limits raw{1920, -1080, std::nan(""), -5.0, 10'000'000, 3840, 2160, 0};
  ReceiverLimits limits = receiverLimits(raw);
  EXPECT_EQ(limits.maxWidth, 1920);
  EXPECT_EQ(limits.maxHeight, 0);
  EXPECT_EQ(limits.maxFrameRate, 0);
  EXPECT_EQ(limits.maxPixelsPerSecond, 0);
  EXPECT_EQ(limits.maxBitRate, 10'000'000);
  EXPECT_EQ(limits.displayWidth, 3840);
  EXPECT_FALSE(limits.refusedUltraHD);
  // Infinity is tested apart from NaN, since a check for NaN alone would let it through.
  raw.max_frame_rate = std::numeric_limits<double>::infinity();
  EXPECT_EQ(receiverLimits(raw).maxFrameRate, 0);
}

TEST(CastPointerRegionsTest, OnePerDrawnTile) {
  TilePlan single;  // one tile, at 100 %
  single.width = 1280;
  single.height = 720;
  auto one = CastModel::pointerRegions(single, {7});
  // ASSERT rather than EXPECT: the lines below index the first element, which must exist.
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].displayID, 7u);
  // A lone tile has no rectangle, unlike the tiles of the arrangement tested below.
  EXPECT_FALSE(one[0].rect);
  // A plan without display ids gives no region, even though it describes one tile.
  EXPECT_TRUE(CastModel::pointerRegions(single, {}).empty());

  TileArrangement arrangement;
  // Index 1 is the second tile, hence display 12 in the list below; it is not drawn, so the
  // pointer must have no region there.
  arrangement.hidden = {1};
  TilePlan tiled{4, 1920, 1080, arrangement, DisplayReadability(100)};
  // The expected rectangles come from the arrangement itself, so the pointer regions are checked
  // against the layout and not against figures copied by hand.
  auto frames = arrangement.frames(4, 1920, 1080);
  auto regions = CastModel::pointerRegions(tiled, {11, 12, 13, 14});
  ASSERT_EQ(regions.size(), frames.size());
  for (const auto& region : regions) {
    EXPECT_NE(region.displayID, 12u);
    // The ids run from 11 in tile order, so subtracting 11 gives the tile index. at() throws if a
    // region names a tile that has no frame.
    const Rect& frame = frames.at(region.displayID - 11);
    ASSERT_TRUE(region.rect);
    EXPECT_EQ(*region.rect, (platform::DisplayRect{frame.x, frame.y, frame.width, frame.height}));
  }
}

TEST(PrintfTextTest, TypedSinglePass) {
  struct Case {
    std::string format;
    std::vector<PrintfValue> values;
    std::string expected;
  };
  // Inserted text is not scanned again: the TV name containing %ld and %n comes out as it is. A
  // missing value, or one of the wrong kind for %@, gives empty text. Numbers convert between
  // kinds, with 2.9 cut to 2 for %d, not rounded. An unsupported %s and a lone % at the end are
  // copied unchanged.
  const std::vector<Case> cases = {
      {"%.1f images/s · %.2f Mb/s", {29.96, 4.5}, "30.0 images/s · 4.50 Mb/s"},
      {"file %ld · saturation %d", {std::int64_t{3}, std::int64_t{-2}}, "file 3 · saturation -2"},
      {"sur %@ !", {std::string("TV %ld %@ %n")}, "sur TV %ld %@ %n !"},
      {"%ld et %ld", {std::int64_t{1}}, "1 et "},
      {"100 %% · %s · %", {}, "100 % · %s · %"},
      {"%d images", {2.9}, "2 images"},
      {"%.0f ms", {std::int64_t{130}}, "130 ms"},
      {"%@", {std::int64_t{5}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(printfText(c.format, c.values), c.expected) << c.format;
}

TEST(CastTransportTextTest, GoldenTextOfAFixedSample) {
  SenderTelemetry sample;
  // The figures are chosen to show the rounding: 29.97 prints as 30.0, 4'321'000 bit/s as 4.32
  // Mb/s, 12.4 ms as 12 and 3.6 ms as 4.
  sample.acceptedFramesPerSecond = 29.97;
  sample.acceptedBitsPerSecond = 4'321'000;
  sample.roundTripMilliseconds = 12.4;
  sample.sendQueueMilliseconds = 3.6;
  sample.queueDrops = 1;
  sample.congestionDrops = 2;
  sample.dependencyDrops = 3;
  sample.retransmittedPackets = 40;
  sample.udpSendErrors = 0;
  sample.audioActive = 1;
  sample.audioFrames = 500;
  sample.audioDrops = 2;
  // The audio delay is left unset, so its place in the last line shows a dash while the image
  // delay still prints.
  sample.receiverVideoPlayoutDelayMilliseconds = 180;
  AdaptiveStream adaptive(CastPriority::sharp, 6'000'000, 200, std::nullopt, 1, false, false);
  // These five lines do not depend on the sound arguments, so both halves of the test share them.
  const std::string head =
      "Transport : 30.0 images/s · 4.32 Mb/s\n"
      "Aller-retour réseau : 12 ms · attente d’envoi max : 4 ms\n"
      "Images écartées depuis le début : file 1 · saturation 2 · reprise 3\n"
      "Paquets retransmis : 40 · erreurs UDP : 0\n"
      "Mode Net : cible lecture 200 ms · débit visé 6.0 Mb/s · 30 images/s max";
  EXPECT_EQ(transportText(sample, adaptive, true, true, true),
            head + "\nSon sur la TV : 500 trames envoyées · 2 écartées · volume réglé sur la Chromecast"
                   "\nRetard appliqué par la TV : image 180 ms · son – ms");

  struct Case {
    std::optional<std::int64_t> active;
    bool allowed, onTV;
    std::string soundLine;
  };
  // The order of the checks matters. Sound that is not allowed reads as switched off even when the
  // TV's answer is missing. When it is allowed, a missing or zero answer reads as refused, even
  // with sound on the TV turned off.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, true, true, "\nSon sur la TV : refusé par cette TV, il reste sur l’ordinateur"},
           {0, true, false, "\nSon sur la TV : refusé par cette TV, il reste sur l’ordinateur"},
           {1, true, false, "\nSon sur la TV : coupé (le son reste sur l’ordinateur)"},
           {std::nullopt, false, true, "\nSon sur la TV : coupé (le son reste sur l’ordinateur)"},
       }) {
    sample.audioActive = c.active;
    // With neither delay known, the line about the TV's delay disappears altogether instead of
    // showing two dashes.
    sample.receiverVideoPlayoutDelayMilliseconds.reset();
    EXPECT_EQ(transportText(sample, adaptive, c.allowed, c.onTV, false), head + c.soundLine);
  }
}

TEST(CastSessionSummaryTest, PayloadMembers) {
  const base::TimePoint start{};
  CastSessionSummary empty(start);
  // A session that ended before its first image still has the full set of ten members. The
  // averages are 0 with no samples to divide by, -1 marks the missing first image, and 200 ms
  // rounds to 0.0 minutes.
  Json::Value brief = empty.payload("stop", start + 200ms);
  EXPECT_EQ(brief.size(), 10u);
  EXPECT_EQ(brief["minutes"].asDouble(), 0.0);
  EXPECT_EQ(brief["secondsToFirstImage"], -1);
  EXPECT_TRUE(brief["secondsToFirstImage"].isInt());
  EXPECT_EQ(brief["averageFramesPerSecond"].asDouble(), 0.0);

  CastSessionSummary summary(start);
  // 1.25 s is an exact half at one decimal and is expected to round up to 1.3.
  summary.firstFrame = start + 1250ms;
  summary.negotiatedFrameRate = 60;
  // Rates are averaged over the samples: 29, 30 and 31 give 30.0 images/s, and 3.0, 3.1 and 3.2
  // give 3.1 Mb/s.
  for (int i = 0; i < 3; ++i) {
    SenderTelemetry sample;
    sample.acceptedFramesPerSecond = 29 + i;
    sample.acceptedBitsPerSecond = 3'000'000 + 100'000 * i;
    sample.targetPlayoutDelayMilliseconds = 200;
    sample.extraDelayMilliseconds = 15.5;
    sample.roundTripMilliseconds = 10 + i;
    // Drops and keyframe requests are running totals, so the last sample counts and not the sum:
    // 12 drops over 2 minutes give 6.0 per minute, where adding 4, 8 and 12 would give 12.
    // Likewise 2 requests give 1.0.
    sample.congestionDrops = 4 * (i + 1);
    sample.keyframeRequests = i;
    summary.add(sample);
  }
  Json::Value p = summary.payload("tvUnreachable", start + 120s);
  EXPECT_EQ(p["endReason"], "tvUnreachable");
  EXPECT_EQ(p["minutes"].asDouble(), 2.0);
  EXPECT_EQ(p["secondsToFirstImage"].asDouble(), 1.3);
  EXPECT_EQ(p["negotiatedFrameRate"], 60);
  EXPECT_TRUE(p["negotiatedFrameRate"].isIntegral());
  EXPECT_EQ(p["averageFramesPerSecond"].asDouble(), 30.0);
  EXPECT_EQ(p["averageMegabitsPerSecond"].asDouble(), 3.1);
  // The delay is the target plus the extra, 200 + 15.5 = 215.5, rounded to a whole millisecond.
  EXPECT_EQ(p["averagePlayoutDelayMs"].asDouble(), 216.0);
  EXPECT_EQ(p["averageRoundTripMs"].asDouble(), 11.0);
  EXPECT_EQ(p["lateFramesPerMinute"].asDouble(), 6.0);
  EXPECT_EQ(p["keyframeRequestsPerMinute"].asDouble(), 1.0);
}

}  // namespace
}  // namespace pelorin
