/*
 * Checks how timed 1080p and 4K encoder runs become a verdict that is kept for one machine and
 * system. No encoder runs here: the timing tests make up submission and arrival instants in
 * nanoseconds, keyed by presentation time in microseconds, and runResult joins the two maps into
 * counts and latencies. Those figures pass through accepts, and Measurement chains the runs from
 * 60 down to 30 frames per second. The storage tests then write a verdict and read it back through
 * cached, which gives nothing once the machine or system differs. The remaining tests cover the
 * load condition, one of them on the real computer, and the pictures fed to the encoder.
 */
#include "capture/ultra_hd_encoder_probe.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string_view>
#include <vector>

#include "cast/cast_error.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/temp_dir.h"

namespace pelorin {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace. It
// also has to keep external linkage, outside the unnamed namespace, because
// ultra_hd_probe_runs_test.cpp declares it without a definition of its own.
void PrintTo(const UltraHDEncoderCapacity& capacity, std::ostream* out) { *out << capacity.toJson().toStyledString(); }

namespace {

namespace Probe = UltraHDEncoderProbe;
using ProbeRun = UltraHDEncoderCapacity::Run;
using Times = std::map<std::int64_t, std::uint64_t>;
// The median and 95th percentile of a run in which no output was measured; unlike 0 it can never
// pass for a fast encoder.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Takes the machine and system strings from `info` itself, so the result counts as cached for that
// same `info` and for no changed one.
UltraHDEncoderCapacity capacityOf(const system::SystemInfo& info, std::int64_t frameRate, double median, double p95,
                                  double fullHDMedian) {
  return {frameRate, median, p95, fullHDMedian, Probe::machine(info), Probe::systemVersion(info)};
}

// One second of frames at `rate`, submitted every frame interval from 1 s
// on, each coming out after the given latency (none: no output).
struct Frames {
  // Presentation time in µs to submission instant in ns.
  Times submitted;
  // Same keys as `submitted`, but a frame that never came out has no entry at all.
  Times arrivals;
};
Frames oneSecond(std::int64_t rate, const std::function<std::optional<std::uint64_t>(std::int64_t)>& latency) {
  Frames frames;
  for (std::int64_t i = 0; i < rate; ++i) {
    const std::int64_t pts = Probe::presentationMicroseconds(i, rate);
    // The interval is cut to whole nanoseconds: at 60 it is 16666666, so frame 7 goes in at
    // 1116666662. Arrivals build on the same instant, so the cut never shows in a latency.
    const std::uint64_t at = 1000000000 + std::uint64_t(i) * (1000000000 / rate);
    frames.submitted[pts] = at;
    if (auto ns = latency(i)) frames.arrivals[pts] = at + *ns;
  }
  return frames;
}

// At 60 and 30 a frame's time falls on whole microseconds or thirds, never on a half. The rate of
// 2000000 is there to produce exact halves: frame 1 is 0.5 µs and becomes 1, frame -3 is -1.5 µs
// and becomes -2.
TEST(UltraHDEncoderProbeTest, PresentationTimesRoundHalfAwayFromZero) {
  struct Case {
    std::int64_t frame, rate, expected;
  };
  for (const Case& c : {Case{1, 60, 16667}, Case{2, 60, 33333}, Case{5, 60, 83333}, Case{59, 60, 983333},
                        Case{4, 30, 133333}, Case{5, 30, 166667}, Case{1, 2000000, 1}, Case{3, 2000000, 2},
                        Case{-1, 2000000, -1}, Case{-3, 2000000, -2}, Case{0, 60, 0}}) {
    EXPECT_EQ(Probe::presentationMicroseconds(c.frame, c.rate), c.expected) << c.frame << "/" << c.rate;
  }
  // The warm-up lasts five frames, cut down rather than rounded. Frame 5 at 60 is presented at
  // exactly 83333 and at 30 at 166667, just past 166666, so it is measured at both rates only if a
  // time equal to the warm-up counts.
  EXPECT_EQ(Probe::warmUpMicroseconds(60), 83333);
  EXPECT_EQ(Probe::warmUpMicroseconds(30), 166666);
  // Paced by whole nanoseconds per frame, from the run's start.
  EXPECT_EQ(Probe::frameDeadline(1000, 0, 60), 1000u + 16666666u);
  // The deadline is the end of a frame's slot, hence 60 intervals for frame 59. These add up to
  // 999999960 ns, 40 ns short of a second.
  EXPECT_EQ(Probe::frameDeadline(1000, 59, 60), 1000u + 60u * 16666666u);
  EXPECT_EQ(Probe::frameDeadline(0, 29, 30), 30u * 33333333u);
}

// The five warm-up frames drop out of the submitted count as well as the measured one: 60 - 5 = 55
// and 30 - 5 = 25. Otherwise the share of frames that came out would be too low.
TEST(UltraHDEncoderProbeTest, WarmUpLeavesFiftyFiveAndTwentyFiveFrames) {
  for (auto [rate, measured] : {std::pair<std::int64_t, std::int64_t>{60, 55}, {30, 25}}) {
    const Frames frames = oneSecond(rate, [](std::int64_t) { return 10000000u; });
    const ProbeRun run = Probe::runResult(frames.submitted, frames.arrivals, rate);
    EXPECT_EQ(run.submittedCount, measured) << rate;
    EXPECT_EQ(run.measuredCount, measured) << rate;
    EXPECT_EQ(run.medianMilliseconds, 10.0);
    EXPECT_EQ(run.p95Milliseconds, 10.0);
  }
}

TEST(UltraHDEncoderProbeTest, MedianAndPercentileIndices) {
  // Ten measured frames (5…14 at 60) with latencies 10, 9 … 1 ms: the median
  // is the sixth smallest, the 95th percentile the largest.
  Frames ten = oneSecond(60, [](std::int64_t i) -> std::optional<std::uint64_t> {
    // Slower than all the measured frames, so a warm-up frame let in by mistake would show up as a
    // 95th percentile of 50 ms.
    if (i < 5) return 50000000u;                         // warm-up: left out
    // Latencies fall as the frames go on, which makes sorting matter: in frame order index 5 would
    // hold 5 ms, sorted it holds 6 ms.
    if (i < 15) return std::uint64_t(15 - i) * 1000000;  // 10 … 1 ms
    return std::nullopt;
  });
  ProbeRun run = Probe::runResult(ten.submitted, ten.arrivals, 60);
  // The 45 frames without output still count as submitted; only the second number drops to 10.
  EXPECT_EQ(run, (ProbeRun{55, 10, 6.0, 10.0}));

  // One latency is both; none gives +∞; a frame before the warm-up or an
  // output whose time was never submitted is not counted.
  Frames one = oneSecond(60, [](std::int64_t i) -> std::optional<std::uint64_t> {
    // Frame 4 is presented at 66667 µs, before the warm-up ends at 83333.
    if (i == 4) return 1000000u;
    if (i == 7) return 12345678u;
    return std::nullopt;
  });
  // Frame 7 is at 116667 µs, so this arrival at 116668 matches no submission. It must be skipped,
  // not measured against a missing instant.
  one.arrivals[Probe::presentationMicroseconds(7, 60) + 1] = 1;
  EXPECT_EQ(Probe::runResult(one.submitted, one.arrivals, 60), (ProbeRun{55, 1, 12.345678, 12.345678}));
  EXPECT_EQ(Probe::runResult(one.submitted, {}, 60), (ProbeRun{55, 0, kInfinity, kInfinity}));
  EXPECT_EQ(Probe::runResult({}, {}, 30), (ProbeRun{0, 0, kInfinity, kInfinity}));

  // The 95th percentile of 55 latencies is at index 52.
  Frames ramp = oneSecond(60, [](std::int64_t i) { return std::uint64_t(i) * 1000000; });
  // 55 × 0.95 = 52.25, cut to index 52. The latencies start at 5 ms, so an index i holds i + 5 ms.
  run = Probe::runResult(ramp.submitted, ramp.arrivals, 60);
  EXPECT_EQ(run.medianMilliseconds, 32.0);  // index 27 of 5…59 ms
  EXPECT_EQ(run.p95Milliseconds, 57.0);     // index 52
}

// A repeated time replaces the earlier instant, 9 over 5, instead of keeping the first or adding a
// second entry.
TEST(UltraHDEncoderProbeTest, ArrivalsKeepTheLatestOutputForATime) {
  Probe::Arrivals arrivals;
  arrivals.record(83333, 5);
  arrivals.record(100000, 7);
  arrivals.record(83333, 9);
  EXPECT_EQ(arrivals.snapshot(), (Times{{83333, 9}, {100000, 7}}));
}

// Three conditions must hold together, each tried on both sides of its limit: at least 95 % of the
// frames out (19 of 20 is 95 %, 18 is 90 %), a 95th percentile within one frame interval (16.67 ms
// at 60, 33.33 ms at 30), and a median at most 5 ms above the 1080p one. A run with nothing
// submitted is refused although no frame was lost. An infinite 1080p median leaves the third
// condition without effect.
TEST(UltraHDEncoderProbeTest, AcceptanceTests) {
  struct Case {
    const char* what;
    ProbeRun ultraHD;
    double fullHDMedian;
    std::int64_t rate;
    bool accepted;
  };
  const Case cases[] = {
      {"19 of 20 out", {20, 19, 8.0, 12.0}, 5.0, 60, true},
      {"18 of 20 out", {20, 18, 8.0, 12.0}, 5.0, 60, false},
      {"nothing submitted", {0, 0, 8.0, 12.0}, 5.0, 60, false},
      {"nothing out", {55, 0, kInfinity, kInfinity}, 5.0, 60, false},
      {"p95 16.0 ms at 60", {55, 55, 8.0, 16.0}, 5.0, 60, true},
      {"p95 16.7 ms at 60", {55, 55, 8.0, 16.7}, 5.0, 60, false},
      {"p95 33.3 ms at 30", {25, 25, 8.0, 33.3}, 5.0, 30, true},
      {"p95 33.4 ms at 30", {25, 25, 8.0, 33.4}, 5.0, 30, false},
      {"median 5.0 ms above 1080p", {55, 55, 15.0, 15.0}, 10.0, 60, true},
      {"median 5.1 ms above 1080p", {55, 55, 15.1, 15.1}, 10.0, 60, false},
      {"1080p gave nothing", {55, 55, 15.0, 15.0}, kInfinity, 60, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Probe::accepts(c.ultraHD, c.fullHDMedian, c.rate), c.accepted) << c.what;
}

// Plays the caller's part: ask for a run, record its figures, repeat until no run is left. Each
// rate takes a 1080p run and then a 4K one, and the pair at 30 follows only when 60 was refused.
TEST(UltraHDEncoderProbeTest, MeasurementTriesSixtyThenThirty) {
  // Refused at 60 by the 95th percentile, accepted at 30.
  const ProbeRun fast1080{55, 55, 4.0, 6.0}, fast2160{55, 55, 8.0, 12.0}, slow2160{55, 55, 9.0, 25.0};
  // The 4K run at 30 passes narrowly: its median of 9.0 is within 4.5 + 5, and its 95th percentile
  // of 25.0 within 33.3. The same 25.0 is what fails at 60, where the interval is 16.7.
  const ProbeRun fast1080at30{25, 25, 4.5, 6.0}, ok2160at30{25, 25, 9.0, 25.0}, slow2160at30{25, 25, 30.0, 40.0}, dark2160{25, 0, kInfinity, kInfinity};
  struct Step {
    // The first three members are what nextRun must ask for; `run` is what the test answers.
    std::string rawValue;
    std::int64_t bitRate, frameRate;
    ProbeRun run;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    UltraHDEncoderCapacity expected;
  };
  // The expected verdicts carry the figures of the last pair tried, also when both rates are
  // refused; then only the frame rate of 0 tells that 4K is out.
  const Case cases[] = {
      {"60 accepted",
       {{"fullHD1080", 12000000, 60, fast1080}, {"uhd2160", 36000000, 60, fast2160}},
       {60, 8.0, 12.0, 4.0, "m", "s"}},
      {"60 refused, 30 accepted",
       {{"fullHD1080", 12000000, 60, fast1080},
        {"uhd2160", 36000000, 60, slow2160},
        {"fullHD1080", 8000000, 30, fast1080at30},
        {"uhd2160", 24000000, 30, ok2160at30}},
       {30, 9.0, 25.0, 4.5, "m", "s"}},
      {"both refused: the 30 figures",
       {{"fullHD1080", 12000000, 60, fast1080},
        {"uhd2160", 36000000, 60, slow2160},
        {"fullHD1080", 8000000, 30, fast1080at30},
        {"uhd2160", 24000000, 30, slow2160at30}},
       {0, 30.0, 40.0, 4.5, "m", "s"}},
      {"no 4K output at all",
       {{"fullHD1080", 12000000, 60, fast1080},
        {"uhd2160", 36000000, 60, dark2160},
        {"fullHD1080", 8000000, 30, fast1080at30},
        {"uhd2160", 24000000, 30, dark2160}},
       {0, kInfinity, kInfinity, 4.5, "m", "s"}},
  };
  for (const Case& c : cases) {
    Probe::Measurement measurement("m", "s");
    for (const Step& step : c.steps) {
      const auto quality = measurement.nextRun();
      ASSERT_TRUE(quality) << c.what;
      EXPECT_EQ(quality->rawValue, step.rawValue) << c.what;
      EXPECT_EQ(quality->bitRate, step.bitRate) << c.what;
      EXPECT_EQ(quality->frameRate, step.frameRate) << c.what;
      EXPECT_EQ(quality->width, step.rawValue == "uhd2160" ? 3840 : 1920) << c.what;
      // No verdict may appear early, not even after a refused 60, since the figures at 30 are
      // still to come.
      EXPECT_FALSE(measurement.result()) << c.what;
      measurement.record(step.run);
    }
    EXPECT_FALSE(measurement.nextRun()) << c.what;
    EXPECT_EQ(measurement.result(), c.expected) << c.what;
  }
}

// The limit is half the processors without integer division: 3.5 on 7 is calm, which a half cut to
// 3 would refuse. An unknown load counts as busy.
TEST(UltraHDEncoderProbeTest, CalmWhenTheLoadIsAtMostHalfTheProcessors) {
  struct Case {
    std::optional<double> load;
    int processors;
    bool calm;
  };
  for (const Case& c : {Case{0.0, 4, true}, Case{2.0, 4, true}, Case{2.01, 4, false}, Case{0.5, 1, true},
                        Case{0.51, 1, false}, Case{3.5, 7, true}, Case{std::nullopt, 8, false}}) {
    system::SimSystemInfo info;
    info.load = c.load;
    info.processors = c.processors;
    EXPECT_EQ(Probe::macIsCalm(info), c.calm) << c.load.value_or(-1) << " on " << c.processors;
  }
  // This computer, unless its load sits right at the line.
  const auto running = system::runningSystem();
  const auto load = running->loadAverage();
  ASSERT_TRUE(load);
  const double half = running->onlineProcessors() / 2.0;
  // macIsCalm reads the load anew and it may have moved since the line above, so the comparison is
  // left out within 0.5 of the limit. With 8 processors that is from 3.5 to 4.5.
  if (std::abs(*load - half) > 0.5) {
    EXPECT_EQ(Probe::macIsCalm(*running), *load <= half);
  }
}

TEST(UltraHDEncoderProbeTest, CachedOnlyForTheSameMachineAndSystem) {
  system::SimSystemInfo here;
  base::MemoryDefaults defaults;
  EXPECT_FALSE(Probe::cached(defaults, here));
  const auto measured = capacityOf(here, 30, 20.0, 25.0, 4.5);
  Probe::store(measured, defaults);
  EXPECT_EQ(Probe::cached(defaults, here), measured);

  struct Change {
    const char* what;
    std::function<void(system::SimSystemInfo&)> apply;
  };
  // Each entry alters a single property, so each must by itself be enough to drop the stored
  // result.
  const Change changes[] = {
      {"kernel one build off", [](auto& i) { i.kernel = "6.1.0-27-amd64"; }},
      {"system upgraded", [](auto& i) { i.os = "Debian GNU/Linux 13 (trixie)"; }},
      {"encoder library updated", [](auto& i) { i.encoderLibrary = "59.37.101"; }},
      {"other processor", [](auto& i) { i.processor = "Test CPU 3001"; }},
      {"other product", [](auto& i) { i.product = "unknown"; }},
      {"processors taken offline", [](auto& i) { i.processors = 2; }},
  };
  for (const Change& change : changes) {
    // Fresh for each change; otherwise the changes would add up and an ignored property would go
    // unnoticed.
    system::SimSystemInfo elsewhere;
    change.apply(elsewhere);
    EXPECT_FALSE(Probe::cached(defaults, elsewhere)) << change.what;
  }
}

// A result without any 4K output holds +∞ latencies; it must be stored and
// found again, or every eligible session would probe once more.
TEST(UltraHDEncoderProbeTest, StoredResultsSurviveTheSettingsFile) {
  system::SimSystemInfo here;
  testing::TempDir dir;
  const auto file = dir / "settings.json";
  const UltraHDEncoderCapacity results[] = {
      capacityOf(here, 0, kInfinity, kInfinity, 4.5),
      capacityOf(here, 0, 30.25, 40.5, 4.5),
      capacityOf(here, 60, 8.125, 12.0, 4.0),
      capacityOf(here, 0, kInfinity, kInfinity, kInfinity),
  };
  for (const auto& result : results) {
    {
      // This object is gone before the file is opened again, so what is found below comes from the
      // file and not from memory.
      base::FileDefaults defaults(file);
      Probe::store(result, defaults);
    }
    base::FileDefaults reread(file);
    EXPECT_EQ(Probe::cached(reread, here), result) << result.toJson().toStyledString();
    // The key and member names are the stored format. All six members must be there even when
    // latencies are infinite, because a missing one makes the whole record unusable.
    const auto stored = reread.dictionary("ultraHDEncoderCapacity");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->getMemberNames(),
              (std::vector<std::string>{"frameRate", "fullHDMedianMilliseconds", "machine", "system",
                                        "ultraHDMedianMilliseconds", "ultraHDP95Milliseconds"}));
  }
}

// Each case spoils one thing in an otherwise good record. Decoding does not convert: "30" is no
// frame rate and true is no latency, and one bad member discards everything.
TEST(UltraHDEncoderProbeTest, UnusableStoredValuesGiveNothing) {
  system::SimSystemInfo here;
  const Json::Value good = capacityOf(here, 30, 20.0, 25.0, 4.5).toJson();
  struct Case {
    const char* what;
    std::function<void(Json::Value&)> spoil;
  };
  const Case cases[] = {
      {"no frame rate", [](Json::Value& j) { j.removeMember("frameRate"); }},
      {"no machine", [](Json::Value& j) { j.removeMember("machine"); }},
      {"no 1080p median", [](Json::Value& j) { j.removeMember("fullHDMedianMilliseconds"); }},
      {"frame rate as text", [](Json::Value& j) { j["frameRate"] = "30"; }},
      {"frame rate with a fraction", [](Json::Value& j) { j["frameRate"] = 29.97; }},
      {"frame rate null", [](Json::Value& j) { j["frameRate"] = Json::nullValue; }},
      {"latency as text", [](Json::Value& j) { j["ultraHDP95Milliseconds"] = "25"; }},
      {"latency as a Boolean", [](Json::Value& j) { j["ultraHDMedianMilliseconds"] = true; }},
      {"system null", [](Json::Value& j) { j["system"] = Json::nullValue; }},
      {"machine as a number", [](Json::Value& j) { j["machine"] = 7; }},
      {"not an object", [](Json::Value& j) { j = Json::Value(Json::arrayValue); }},
  };
  for (const Case& c : cases) {
    Json::Value spoilt = good;
    c.spoil(spoilt);
    base::MemoryDefaults defaults;
    defaults.set("ultraHDEncoderCapacity", spoilt);
    EXPECT_FALSE(Probe::cached(defaults, here)) << c.what;
  }
  // The control: the unspoilt record set by hand under the same key is found, so the refusals
  // above come from the spoiling and not from a wrong key.
  base::MemoryDefaults defaults;
  defaults.set("ultraHDEncoderCapacity", good);
  EXPECT_TRUE(Probe::cached(defaults, here));
}

TEST(UltraHDEncoderProbeTest, TestPictures) {
  const VideoQuality quality{"probe", 1920, 1080, 0, 60};
  std::set<std::size_t> lumaPlanes;  // their hashes: equal planes hash alike
  for (int phase = 0; phase < 4; ++phase) {
    const auto picture = Probe::picture(quality, phase);
    ASSERT_EQ(picture->width(), 1920);
    ASSERT_EQ(picture->height(), 1080);
    // The bar is an eighth of the width and moves a quarter per phase: 0 to 239 at phase 0, 1440
    // to 1679 at phase 3.
    const std::int64_t barStart = phase * 1920 / 4, barEnd = barStart + 1920 / 8;
    std::vector<std::uint8_t> luma;
    for (int y = 0; y < 1080; ++y) {
      // Rows lie `stride` bytes apart, which may be more than the width, so only the first 1920
      // bytes of each are looked at.
      const std::uint8_t* row = picture->plane(0) + y * picture->stride(0);
      for (int x = 0; x < 1920; ++x) {
        const bool bar = x >= barStart && x < barEnd;
        if (bar) {
          ASSERT_EQ(row[x], 220) << phase << " " << x << "," << y;
        } else {
          // The texture is 40 plus a value from 0 to 63, hence at most 103 and well apart from the
          // bar's 220.
          ASSERT_GE(row[x], 40) << phase << " " << x << "," << y;
          ASSERT_LE(row[x], 103) << phase << " " << x << "," << y;
          // The texture moves one byte every five rows.
          const int shifted = x + 1;
          // A row's shift is (y ÷ 5 + phase) mod 64, so the step from 63 back to 0 is skipped: the
          // texture jumps there. The right-hand neighbour must also lie inside the picture and
          // outside the bar, which hides the texture.
          if (y + 5 < 1080 && ((y / 5) + phase) % 64 != 63 && shifted < 1920 && !(shifted >= barStart && shifted < barEnd)) {
            ASSERT_EQ(picture->plane(0)[(y + 5) * picture->stride(0) + x], row[shifted]) << x << "," << y;
          }
        }
      }
      luma.insert(luma.end(), row, row + 1920);
    }
    lumaPlanes.insert(
        std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(luma.data()), luma.size())));
    // 128 is neutral chroma, so the picture is grey throughout.
    for (int y = 0; y < picture->planeRows(1); ++y) {
      const std::uint8_t* row = picture->plane(1) + y * picture->stride(1);
      for (int x = 0; x < picture->planeWidthBytes(1); ++x) ASSERT_EQ(row[x], 128) << x << "," << y;
    }
  }
  EXPECT_EQ(lumaPlanes.size(), 4u);
  // The pattern's first bytes: 40 + ((j ÷ 3) XOR (j ÷ 7)) mod 64.
  const auto first = Probe::picture(VideoQuality{"small", 640, 360, 0, 30}, 1);
  // Phase 1 shifts row 0 by one, so x = 1 to 9 shows j = 2 to 10: j = 7 gives 40 + (2 XOR 1) = 43.
  // The bar starts at 160 in this phase and leaves the left edge free.
  const std::vector<std::uint8_t> start(first->plane(0) + 1, first->plane(0) + 10);
  EXPECT_EQ(start, (std::vector<std::uint8_t>{40, 41, 41, 41, 42, 43, 43, 42, 42}));
}

TEST(UltraHDEncoderProbeTest, PicturesThatCannotBeMadeFailWithProbeBuffer) {
  // The last width is 2^33, which would become 0 if cut to 32 bits. Every size must fail with the
  // same CastError; an exception of another type is not caught here and fails the test.
  for (const VideoQuality& quality :
       {VideoQuality{"none", 0, 0, 0, 30}, VideoQuality{"negative", -1920, 1080, 0, 30},
        VideoQuality{"too wide", 20000, 1080, 0, 30},
        VideoQuality{"beyond int", std::int64_t(1) << 33, 1080, 0, 30}}) {
    try {
      Probe::picture(quality, 0);
      ADD_FAILURE() << quality.rawValue;
    } catch (const CastError& error) {
      EXPECT_EQ(error.message, "probe buffer") << quality.rawValue;
    }
  }
}

}  // namespace
}  // namespace pelorin
