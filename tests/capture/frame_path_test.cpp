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

TEST_F(FramePath, FailedAndLostFramesAreCountedForceAKeyFrameAndReportTheirError) {
  struct Case {
    const char* name;
    FrameScript script;
    std::function<void(encoder::Sample&)> editor;
    std::string error;  // empty: none
    bool recovery;      // recovery asked for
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
    // The editor applies to the second frame only.
    std::atomic<int> outputs{0};
    encoders->setSampleEditor([&](encoder::Sample& s) {
      if (outputs++ == 0 && c.editor) c.editor(s);
    });
    // Calls past the first script list: index 0 is this frame's.
    encoders->scriptFrames({c.script});
    capture->encode(picture, base::MediaTime::make(33, 1000));
    ASSERT_TRUE(waitFor([&] {
      return capture->submissionsForTesting().dropped == 1 && errors.size() == (c.error.empty() ? 0u : 1u);
    }));
    const auto state = capture->submissionsForTesting();
    EXPECT_EQ(state.dropped, 1);
    EXPECT_TRUE(state.forceKey);
    // Attempts were granted at admission: a frame lost without an error asks for recovery.
    EXPECT_EQ(state.recoveryRequested, c.recovery);
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    EXPECT_EQ(framesSeen().size(), 1u);
    encoders->setSampleEditor(nullptr);
    send(66);
    const auto seen = framesSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1].key);
    EXPECT_TRUE(encoders->journal().frames.back().forceKeyFrame);
  }
}

}  // namespace
}  // namespace pelorin
