// Pictures through admission, submission and the encoded output on the
// scripted encoder: what reaches onFrame, what is counted, what forces a key
// frame, and the errors of each lost frame.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "capture/stage_samples.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/encoder/sim/sim_compression_session.h"

namespace pelorin {
namespace {

using encoder::sim::FrameScript;
using encoder::sim::Outcome;
using encoder::sim::SimEncoderFactory;
using namespace std::chrono_literals;

const VideoQuality kSmall{"small", 64, 32, 1'000'000, 30};

struct Frame {
  Bytes accessUnit;
  std::int64_t pts;
  bool key;
};

class FramePath : public ::testing::Test {
 protected:
  void SetUp() override {
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    wiring.uptime = [this] { return uptime.load(); };
    wiring.encoderFactory = encoders;
    // Re-sends and the watchdog wait for a clock that stands still here.
    wiring.virtualClock = true;
    capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
    capture->onError = [this](const std::string& message) { errors.push_back(message); };
    capture->onStats = [this](std::int64_t sent, std::int64_t dropped) { stats.emplace_back(sent, dropped); };
    capture->onFrame = [this](const Bytes& unit, std::int64_t pts, bool key) {
      std::lock_guard lock(mutex);
      frames.push_back({unit, pts, key});
    };
    capture->onPipelineStats = [this](const CapturePipelineStats& s) {
      std::lock_guard lock(mutex);
      pipeline.push_back(s);
    };
  }

  // Submits one good picture stamped `ms` milliseconds from the thread of
  // the test, and waits until onFrame got it.
  void send(std::int64_t ms) {
    const std::size_t before = framesSeen().size();
    capture->encode(picture, base::MediaTime::make(ms, 1000));
    ASSERT_TRUE(waitFor([&] { return framesSeen().size() > before; }));
  }
  // Serves the main queue until `condition` holds (outputs come on the
  // encoder's thread).
  bool waitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      queue.runUntilIdle();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<Frame> framesSeen() {
    std::lock_guard lock(mutex);
    return frames;
  }

  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  std::shared_ptr<platform::SimCaptureService> service = std::make_shared<platform::SimCaptureService>(displays, queue);
  std::shared_ptr<SimEncoderFactory> encoders = std::make_shared<SimEncoderFactory>();
  std::shared_ptr<const video::Picture> picture = video::Picture::make(64, 32);
  std::atomic<std::uint64_t> uptime{1'000'000'000};
  std::unique_ptr<ScreenCapture> capture;
  std::vector<std::string> errors;
  std::vector<std::pair<std::int64_t, std::int64_t>> stats;
  std::mutex mutex;
  std::vector<Frame> frames;
  std::vector<CapturePipelineStats> pipeline;
};

TEST_F(FramePath, GoodFramesLeaveAsAnnexBWithRisingStampsAndOneKeyFrame) {
  capture->prepareEncoder(kSmall);
  send(100);
  send(100);  // same stamp: 12 µs later
  send(99);   // earlier: 12 µs after the previous
  const auto seen = framesSeen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>({seen[0].pts, seen[1].pts, seen[2].pts}),
            std::vector<std::int64_t>({100'000, 100'012, 100'024}));
  EXPECT_TRUE(seen[0].key);
  EXPECT_FALSE(seen[1].key);
  EXPECT_FALSE(seen[2].key);
  // The key frame carries the parameter sets first; the others their slice only.
  const auto journal = encoders->journal();
  const Bytes& key = seen[0].accessUnit;
  ASSERT_GE(key.size(), 5u);
  EXPECT_EQ(Bytes(key.begin(), key.begin() + 4), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(key[4] & 0x1F, 7);  // SPS
  EXPECT_EQ(seen[1].accessUnit[4], 0x41);
  EXPECT_EQ(std::vector<bool>({journal.frames[0].forceKeyFrame, journal.frames[1].forceKeyFrame}),
            std::vector<bool>({true, false}));
  EXPECT_TRUE(errors.empty());
}

// A lost frame is counted and recovered with a key frame; only a loss whose
// two recovery key frames are lost too ends the cast with its message.
TEST_F(FramePath, LostFramesAreCountedAndRecoveredAndReportedOnlyWhenRecoveryFails) {
  struct Case {
    const char* name;
    FrameScript script;
    std::function<void(encoder::Sample&)> editor;
    std::string error;  // empty: dropped without an error, never reported
    bool resend;        // the latest picture is re-sent
  };
  const std::vector<Case> cases = {
      {"encoder failure", {.outcome = Outcome::failure, .outputStatus = -12911}, nullptr,
       "Image H.264 invalide (-12911)", false},
      {"refused at submission", {.encodeStatus = -12902}, nullptr, "Image H.264 invalide (-12902)", false},
      {"dropped by the encoder", {.outcome = Outcome::dropped}, nullptr, "", true},
      {"dropped at submission", {.encodeFlags = encoder::kFrameDropped}, nullptr, "", true},
      {"no sample after a good status", {.outcome = Outcome::lostSample}, nullptr, "Image H.264 invalide (0)", true},
      {"data not ready", {}, [](encoder::Sample& s) { s.dataReady = false; }, "Image H.264 invalide (0)", true},
      {"no format", {}, [](encoder::Sample& s) { s.format = nullptr; }, "Image H.264 invalide (0)", true},
      {"no data", {}, [](encoder::Sample& s) { s.data.reset(); }, "Image H.264 invalide (0)", true},
      {"no parameter sets", {},
       [](encoder::Sample& s) {
         auto format = std::make_shared<encoder::FormatDescription>(*s.format);
         format->parameterSets.clear();
         s.format = format;
       },
       "Configuration H.264 absente", true},
      {"empty data", {}, [](encoder::Sample& s) { s.data = Bytes{}; }, "Image H.264 trop grande", true},
      {"above the largest unit", {}, [](encoder::Sample& s) { s.data = Bytes(2'097'153, 1); },
       "Image H.264 trop grande", true},
      {"bad length size", {},
       [](encoder::Sample& s) {
         auto format = std::make_shared<encoder::FormatDescription>(*s.format);
         format->nalUnitHeaderLength = 5;
         s.format = format;
       },
       "Taille NAL H.264 invalide", true},
      {"truncated record", {}, [](encoder::Sample& s) { s.data->push_back(0); }, "En-tête H.264 tronqué", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoders = std::make_shared<SimEncoderFactory>();
    SetUp();
    errors.clear();
    frames.clear();
    capture->prepareEncoder(kSmall);
    send(0);
    // The next `count` frames are lost.
    std::atomic<int> faulty{0};
    encoders->setSampleEditor([&](encoder::Sample& s) {
      if (faulty > 0 && c.editor) {
        faulty -= 1;
        c.editor(s);
      }
    });
    auto loseNext = [&](int count) {
      faulty = count;
      encoders->scriptFrames(std::vector<FrameScript>(static_cast<std::size_t>(count), c.script));
    };
    auto lose = [&](std::int64_t ms, std::int64_t dropped) {
      capture->encode(picture, base::MediaTime::make(ms, 1000));
      return waitFor([&] { return capture->submissionsForTesting().dropped == dropped; });
    };

    loseNext(1);
    ASSERT_TRUE(lose(33, 1));
    const auto state = capture->submissionsForTesting();
    EXPECT_TRUE(state.forceKey);
    // Attempts were granted at admission: a frame the encoder did not fail
    // asks for the latest picture again.
    EXPECT_EQ(state.recoveryRequested, c.resend);
    EXPECT_EQ(framesSeen().size(), 1u);
    send(66);
    auto seen = framesSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].key);
    EXPECT_TRUE(encoders->journal().frames.back().forceKeyFrame);
    queue.runUntilIdle();
    EXPECT_TRUE(errors.empty()) << errors.front();

    // Lost, and so are both key frames sent to recover: reported once.
    loseNext(3);
    ASSERT_TRUE(lose(100, 2));
    ASSERT_TRUE(lose(133, 3));
    ASSERT_TRUE(lose(166, 4));
    const auto keys = encoders->journal().frames;
    EXPECT_TRUE(keys[keys.size() - 2].forceKeyFrame && keys.back().forceKeyFrame);
    ASSERT_TRUE(waitFor([&] { return errors.size() == (c.error.empty() ? 0u : 1u); }));
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(framesSeen().size(), 2u);
  }
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

TEST(StageSamples, PercentilesByRoundedUpIndex) {
  auto of = [](std::vector<double> values) {
    StageSamples samples;
    for (double v : values) samples.add(v);
    return samples;
  };
  std::vector<double> many;
  for (int i = 200; i >= 1; --i) many.push_back(i);  // only the first 128 kept: 200…73
  struct Case {
    const char* name;
    StageSamples samples;
    double q;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"empty", of({}), 0.5, std::nullopt},
      {"one value", of({7}), 0.95, 7},
      {"four values, median is the third", of({4, 1, 3, 2}), 0.5, 3},
      {"q below 0", of({4, 1, 3, 2}), -1, 1},
      {"q above 1", of({4, 1, 3, 2}), 3, 4},
      {"128 kept, 95th is the 122nd", of(many), 0.95, 73 + 121},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.samples.percentile(c.q), c.expected);
  }
  StageSamples full = of(many);
  EXPECT_EQ(full.values.size(), 128u);
  const auto room = full.values.capacity();
  full.clear();
  EXPECT_EQ(full.values.capacity(), room);
}

// After a frame lost past the encoder, frames already in flight reference
// it: none but a key frame may follow on onFrame.
TEST_F(FramePath, AfterALostFrameOnlyAKeyFrameComesNext) {
  capture->prepareEncoder(kSmall);
  send(0);
  encoders->scriptFrames({{.outcome = Outcome::stall}, {.outcome = Outcome::stall}});
  capture->encode(picture, base::MediaTime::make(10, 1000));
  capture->encode(picture, base::MediaTime::make(20, 1000));
  ASSERT_TRUE(waitFor([&] { return encoders->journal().frames.size() == 3; }));
  std::atomic<int> edited{0};
  encoders->setSampleEditor([&](encoder::Sample& s) {
    if (edited++ == 0) s.data->push_back(0);  // the first of the two is lost
  });
  encoders->releaseStalls();
  ASSERT_TRUE(waitFor([&] {
    const auto state = capture->submissionsForTesting();
    return state.pendingFrames == 0 && state.dropped == 2;
  }));
  encoders->setSampleEditor(nullptr);
  // The second was encoded against the lost one and is held back.
  EXPECT_EQ(framesSeen().size(), 1u);
  send(30);
  const auto seen = framesSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].key);
  EXPECT_EQ(seen[1].pts, 30'000);
  queue.runUntilIdle();
  EXPECT_TRUE(errors.empty());
}

// An encoder that gives no key frame after a loss leaves the TV without a
// picture it can decode: 60 frames held back end the cast.
TEST_F(FramePath, NoKeyFrameWithinSixtyFramesOfALossIsReported) {
  capture->prepareEncoder(kSmall);
  send(0);
  std::atomic<int> outputs{0};
  encoders->setSampleEditor([&](encoder::Sample& s) {
    if (outputs++ == 0) s.data->push_back(0);  // lost
    s.notSync = true;                         // and never a key frame again
  });
  for (std::int64_t i = 1; i <= 60; ++i) {
    capture->encode(picture, base::MediaTime::make(i * 33, 1000));
    ASSERT_TRUE(waitFor([&] { return capture->submissionsForTesting().dropped == i; }));
    queue.runUntilIdle();
    ASSERT_TRUE(errors.empty()) << "frame " << i;
  }
  capture->encode(picture, base::MediaTime::make(61 * 33, 1000));
  ASSERT_TRUE(waitFor([&] { return errors.size() == 1; }));
  EXPECT_EQ(errors.front(), "En-tête H.264 tronqué");
  EXPECT_EQ(framesSeen().size(), 1u);
}

TEST_F(FramePath, TheOneSecondWindowReportsCountsAndLatencies) {
  capture->prepareEncoder(kSmall);  // the window opens at uptime 1 s
  send(0);
  EXPECT_TRUE(stats.empty());
  uptime += 1'000'000'000;  // a second later, the next frame closes it
  send(33);
  // The counts come through the main queue, after the frame itself; the
  // pipeline figures on the encoder's thread, in no set order with them.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(mutex);
    return !stats.empty() && !pipeline.empty();
  }));
  ASSERT_EQ(stats, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 0}}));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(pipeline.size(), 1u);
    EXPECT_FALSE(pipeline[0].captureDeliveryP50.has_value());
    // The test's clock stood still between each submission and its output.
    EXPECT_EQ(pipeline[0].encoderP50, 0.0);
    EXPECT_EQ(pipeline[0].frameRateCap, 30);
  }
  // A clock that went back reports nothing, and nothing breaks.
  uptime -= 500'000'000;
  send(66);
  EXPECT_EQ(stats.size(), 1u);
}

TEST_F(FramePath, TheSenderMayDeferAFrameWithoutItBeingCounted) {
  std::atomic<bool> accept{false};
  std::vector<std::int64_t> asked;
  capture->onCanEncode = [&](std::int64_t pts) {
    asked.push_back(pts);
    return accept.load();
  };
  capture->prepareEncoder(kSmall);
  capture->encode(picture, base::MediaTime::make(10, 1000));
  ASSERT_TRUE(waitFor([&] { return capture->submissionsForTesting().pendingFrames == 0; }));
  auto state = capture->submissionsForTesting();
  EXPECT_EQ(state.dropped, 0);
  EXPECT_TRUE(state.forceKey);  // still owed to the next frame
  EXPECT_TRUE(encoders->journal().frames.empty());
  accept = true;
  send(20);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{10'000, 20'000}));
  EXPECT_TRUE(framesSeen().at(0).key);
}

TEST_F(FramePath, AtMostThreeFramesInFlightAndTheFourthIsDropped) {
  capture->prepareEncoder(kSmall);
  encoders->scriptFrames({{.outcome = Outcome::stall}, {.outcome = Outcome::stall}, {.outcome = Outcome::stall}});
  for (int i = 0; i < 3; ++i) capture->encode(picture, base::MediaTime::make(i, 1000));
  ASSERT_TRUE(waitFor([&] { return encoders->journal().frames.size() == 3; }));
  const auto serial = capture->submissionsForTesting().submissionSerial;
  capture->encode(picture, base::MediaTime::make(3, 1000));  // a fourth: dropped at admission
  auto state = capture->submissionsForTesting();
  EXPECT_EQ(state.dropped, 1);
  EXPECT_EQ(state.submissionSerial, serial);
  EXPECT_EQ(state.pendingFrames, 3u);
  encoders->releaseStalls();
  ASSERT_TRUE(waitFor([&] { return framesSeen().size() == 3; }));
  EXPECT_EQ(capture->submissionsForTesting().pendingFrames, 0u);
}

class CountingSink final : public PictureSink {
 public:
  void present(std::shared_ptr<const video::Picture>, base::MediaTime timestamp) override {
    std::lock_guard lock(mutex);
    stamps.push_back(timestamp.rescaled(1'000'000).value);
  }
  std::mutex mutex;
  std::vector<std::int64_t> stamps;
};

TEST_F(FramePath, ThePictureSinkGetsEveryPictureAndOnePresentedPerReset) {
  auto sink = std::make_shared<CountingSink>();
  int presented = 0;
  capture->pictureSink = sink;
  capture->onPresented = [&] { presented += 1; };
  capture->prepareEncoder(kSmall);
  auto presentedCount = [&] {
    std::lock_guard lock(sink->mutex);
    return sink->stamps.size();
  };
  for (int i = 0; i < 3; ++i) {
    capture->encode(picture, base::MediaTime::make(5, 1000));
    ASSERT_TRUE(waitFor([&] { return presentedCount() == static_cast<std::size_t>(i + 1); }));
  }
  uptime += 1'000'000'000;
  capture->encode(picture, base::MediaTime::make(6, 1000));
  ASSERT_TRUE(waitFor([&] { return presentedCount() == 4 && stats.size() == 1; }));
  EXPECT_EQ(sink->stamps, (std::vector<std::int64_t>{5000, 5012, 5024, 6000}));
  EXPECT_EQ(stats[0], (std::pair<std::int64_t, std::int64_t>{4, 0}));
  EXPECT_EQ(presented, 1);
  EXPECT_TRUE(encoders->journal().creates.empty());
  capture->prepareEncoder(kSmall);  // a reset: one more
  capture->encode(picture, base::MediaTime::make(7, 1000));
  ASSERT_TRUE(waitFor([&] { return presented == 2; }));
}

}  // namespace
}  // namespace pelorin
