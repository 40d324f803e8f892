// Re-sent pictures on the scripted encoder and the capture queue's virtual
// clock: recovery after an encoder drop and on a key-frame request, the idle
// refresh after a refusal for a full pipeline, the admission retry, their
// stamps, and the timers' end at a stop or a reset. Also the live frame rate
// of the streams and the pacer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "capture_fixture.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/encoder/sim/sim_compression_session.h"

namespace pelorin {
namespace {

using encoder::sim::FrameScript;
using encoder::sim::Outcome;
using encoder::sim::SimEncoderFactory;
using encoder::sim::SubmittedFrame;
using namespace std::chrono_literals;

// 25 frames a second: one frame duration is 40 ms exactly, so the test's
// millisecond steps land on every timer.
const VideoQuality kSmallAt25{"small", 64, 32, 1'000'000, 25};
constexpr std::uint64_t kStart = 5'000'000'000;  // ns of uptime when the clock starts

const FrameScript kDropped{.outcome = Outcome::dropped};
const FrameScript kStall{.outcome = Outcome::stall};
const FrameScript kGood{};

// The scripted encoder, telling how many outputs the capture has finished
// handling (timers armed included).
class CountingFactory final : public encoder::CompressionSessionFactory {
 public:
  explicit CountingFactory(std::shared_ptr<SimEncoderFactory> inner) : inner_(std::move(inner)) {}
  encoder::CreatedSession create(const encoder::SessionRequest& request) override {
    encoder::SessionRequest counted = request;
    counted.output = [this, output = request.output](std::uint64_t reference, encoder::Status status,
                                                      encoder::InfoFlags flags, const encoder::Sample* sample) {
      output(reference, status, flags, sample);
      handled += 1;
    };
    return inner_->create(counted);
  }
  std::atomic<std::size_t> handled{0};

 private:
  std::shared_ptr<SimEncoderFactory> inner_;
};

struct Presented {
  std::uint32_t surface;
  std::int64_t pts;
};

class RecordingSink final : public PictureSink {
 public:
  void present(std::shared_ptr<const video::Picture> picture, base::MediaTime timestamp) override {
    std::lock_guard lock(mutex);
    seen.push_back({picture->surfaceID(), timestamp.rescaled(base::MediaTime::kMicroseconds).value});
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return seen.size();
  }
  std::mutex mutex;
  std::vector<Presented> seen;
};

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void TearDown() override {
    encoders->releaseStalls();
    capture.reset();
  }

  void make(std::map<std::string, std::string> environment) {
    // Once gone, an earlier capture's session delivers nothing more.
    capture.reset();
    handledBefore = counting->handled;
    framesBefore = encoders->journal().frames.size();
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    wiring.uptime = [this] { return uptime.load(); };
    wiring.encoderFactory = counting;
    wiring.virtualClock = true;
    capture = std::make_unique<ScreenCapture>(wiring, std::move(environment));
    capture->onError = [this](const std::string& message) { errors.push_back(message); };
    capture->onFrame = [this](const Bytes&, std::int64_t pts, bool key) {
      std::lock_guard lock(mutex);
      keys.emplace_back(pts, key);
    };
  }

  // A new picture captured now, stamped with the uptime.
  std::shared_ptr<const video::Picture> capturePicture(std::size_t stalled = 0) {
    std::shared_ptr<const video::Picture> picture = video::Picture::make(64, 32);
    capture->encode(picture, base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(uptime.load())));
    settle(stalled);
    return picture;
  }
  // Three frames in flight that the encoder holds: the pipeline is full.
  void fillPipeline() {
    encoders->scriptFrames({kStall, kStall, kStall});
    for (std::size_t i = 1; i <= 3; ++i) capturePicture(i);
  }
  std::int64_t nowMicros() const { return static_cast<std::int64_t>(uptime.load() / 1000); }

  // Waits until the capture queue is idle and every frame the encoder took
  // has had its output handled, `stalled` ones excepted.
  void settle(std::size_t stalled = 0) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto done = [&] {
      return counting->handled - handledBefore + stalled >= encoders->journal().frames.size() - framesBefore;
    };
    for (;;) {
      capture->waitForQueueForTesting();
      if (done()) {
        capture->waitForQueueForTesting();
        if (done()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "outputs missing";
      std::this_thread::sleep_for(1ms);
    }
    queue.runUntilIdle();
  }
  // Moves uptime and the capture queue's clock together, 1 ms at a time.
  void advance(std::chrono::milliseconds by, std::size_t stalled = 0) {
    for (auto step = 0ms; step < by; step += 1ms) {
      uptime += 1'000'000;
      capture->advanceClockForTesting(1ms);
      settle(stalled);
      if (HasFatalFailure()) return;
    }
  }

  std::vector<SubmittedFrame> submitted() const { return encoders->journal().frames; }
  std::vector<std::pair<std::int64_t, bool>> handedOn() {
    std::lock_guard lock(mutex);
    return keys;
  }

  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  std::shared_ptr<platform::SimCaptureService> service = std::make_shared<platform::SimCaptureService>(displays, queue);
  // A stalled encoder keeps the watchdog's completion waiting this long.
  std::shared_ptr<SimEncoderFactory> encoders = std::make_shared<SimEncoderFactory>(20ms);
  std::shared_ptr<CountingFactory> counting = std::make_shared<CountingFactory>(encoders);
  std::atomic<std::uint64_t> uptime{kStart};
  // What the encoder took and gave back before this capture.
  std::size_t handledBefore = 0, framesBefore = 0;
  std::unique_ptr<ScreenCapture> capture;
  std::vector<std::string> errors;
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, bool>> keys;
};

TEST_F(Recovery, AnEncoderDropOnAStillScreenGivesAnAdvancedKeyFrameOneFrameDurationLater) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
  };
  for (const Case& c : {Case{"capture stamps", {{"ORVANTA_RESTAMP", "capture"}}},
                        Case{"advanced stamps", {{"ORVANTA_RESTAMP", "advance"}}}}) {
    SCOPED_TRACE(c.name);
    make(c.environment);
    const std::size_t before = submitted().size();
    encoders->scriptFrames({kDropped});
    capture->prepareEncoder(kSmallAt25);
    const std::int64_t captured = nowMicros();
    auto picture = capturePicture();
    advance(39ms);
    ASSERT_EQ(submitted().size(), before + 1) << "re-sent too early";
    advance(1ms);
    const auto frames = submitted();
    ASSERT_EQ(frames.size(), before + 2);
    EXPECT_EQ(frames.back().surfaceID, picture->surfaceID());
    EXPECT_TRUE(frames.back().forceKeyFrame);
    EXPECT_EQ(frames.back().pts, captured + 40'000);
    ASSERT_FALSE(handedOn().empty());
    EXPECT_EQ(handedOn().back(), std::make_pair(captured + 40'000, true));
    // Delivered: nothing more is re-sent.
    advance(200ms);
    EXPECT_EQ(submitted().size(), before + 2);
    // The next run starts from a fresh capture (its encoder is made anew).
    capture.reset();
  }
  EXPECT_TRUE(errors.empty());
}

TEST_F(Recovery, TheTimeSinceCaptureIsNeverNegativeAndCannotWrapTheStamp) {
  struct Case {
    const char* name;
    std::uint64_t uptimeAtRecovery;
    std::int64_t expected;  // µs; 0: the capture time plus the 12 µs rise
  };
  const Case cases[] = {
      {"a clock that reads earlier", kStart - 1'000'000'000, 0},
      {"an elapsed time beyond 64 bits", std::numeric_limits<std::uint64_t>::max() - 1'000'000'000,
       base::MediaTime::fromNanoseconds(std::numeric_limits<std::int64_t>::max())
           .rescaled(base::MediaTime::kMicroseconds)
           .value},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uptime = kStart;
    make({});
    encoders->scriptFrames({kDropped});
    capture->prepareEncoder(kSmallAt25);
    const std::int64_t captured = nowMicros();
    capturePicture();
    uptime = c.uptimeAtRecovery;
    advance(40ms);
    const auto seen = handedOn();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), std::make_pair(c.expected ? c.expected : captured + 12, true));
    capture.reset();
  }
}

TEST_F(Recovery, TwoTriesPerCaptureOrRequest) {
  capture->prepareEncoder(kSmallAt25);
  // The capture and both re-sends dropped; then a new capture, dropped, and
  // its first re-send delivered.
  encoders->scriptFrames({kDropped, kDropped, kDropped, kDropped, kGood});
  capturePicture();
  advance(500ms);
  EXPECT_EQ(submitted().size(), 3u);
  EXPECT_EQ(capture->submissionsForTesting().recoveryAttemptsRemaining, 0);

  auto second = capturePicture();
  advance(40ms);
  auto frames = submitted();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[4].surfaceID, second->surfaceID());
  EXPECT_TRUE(frames[4].forceKeyFrame);
  EXPECT_EQ(capture->submissionsForTesting().recoveryAttemptsRemaining, 1);

  // A key-frame request gives two tries again, on the same picture. On a
  // still screen the first goes at once, on the capture's queue: what is left
  // is read once both have gone.
  encoders->scriptFrames({kDropped, kDropped, kGood});
  capture->requestKeyFrame();
  advance(200ms);
  frames = submitted();
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[5].surfaceID, second->surfaceID());
  EXPECT_EQ(frames[6].surfaceID, second->surfaceID());
  EXPECT_TRUE(frames[5].forceKeyFrame && frames[6].forceKeyFrame);
  EXPECT_EQ(capture->submissionsForTesting().recoveryAttemptsRemaining, 0);
}

TEST_F(Recovery, AKeyFrameRequestResendsTheLatestPictureOnceNoNewerOneCanCome) {
  capture->prepareEncoder(kSmallAt25);
  capturePicture();
  advance(500ms);
  ASSERT_EQ(submitted().size(), 1u);

  // Asked 10 ms after a capture: a newer capture within one frame duration
  // of that one is the key frame itself.
  capturePicture();
  advance(10ms);
  capture->requestKeyFrame();
  advance(20ms);
  auto third = capturePicture();
  advance(200ms);
  auto frames = submitted();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[1].forceKeyFrame);
  EXPECT_EQ(frames[2].surfaceID, third->surfaceID());
  EXPECT_TRUE(frames[2].forceKeyFrame);

  // Asked 10 ms after a capture and nothing newer: the re-send goes one
  // frame duration after that capture, advanced.
  std::int64_t captured = nowMicros();
  auto fourth = capturePicture();
  advance(10ms);
  capture->requestKeyFrame();
  advance(29ms);
  ASSERT_EQ(submitted().size(), 4u) << "re-sent before a newer capture could come";
  advance(1ms);
  frames = submitted();
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[4].surfaceID, fourth->surfaceID());
  EXPECT_TRUE(frames[4].forceKeyFrame);
  EXPECT_EQ(frames[4].pts, captured + 40'000);

  // Still screen: no capture can come sooner, the re-send goes at once.
  advance(200ms);
  capture->requestKeyFrame();
  settle();
  frames = submitted();
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[5].surfaceID, fourth->surfaceID());
  EXPECT_TRUE(frames[5].forceKeyFrame);
  EXPECT_EQ(frames[5].pts, captured + 240'000);
  EXPECT_EQ(handedOn().back(), std::make_pair(captured + 240'000, true));
}

TEST_F(Recovery, ARefusalForAFullPipelineIsRefreshedAfter70MsOfQuiet) {
  capture->prepareEncoder(kSmallAt25);
  fillPipeline();
  advance(10ms, 3);
  // Refused, and counted.
  const std::int64_t captured = nowMicros();
  auto refused = capturePicture(3);
  EXPECT_EQ(capture->submissionsForTesting().dropped, 1);
  EXPECT_TRUE(capture->submissionsForTesting().idleRefreshPending);
  // After 70 ms of quiet the pipeline is still full: it stays pending.
  advance(100ms, 3);
  EXPECT_EQ(submitted().size(), 3u);
  EXPECT_TRUE(capture->submissionsForTesting().idleRefreshPending);

  encoders->releaseStalls();
  settle();
  // The completions re-armed it: 70 ms on, a recovery, one frame duration later.
  advance(109ms);
  EXPECT_EQ(submitted().size(), 3u);
  advance(1ms);
  const auto frames = submitted();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].surfaceID, refused->surfaceID());
  EXPECT_TRUE(frames[3].forceKeyFrame);
  EXPECT_EQ(frames[3].pts, captured + 210'000);
  EXPECT_FALSE(capture->submissionsForTesting().idleRefreshPending);
}

TEST_F(Recovery, RefusedCapturesUnder70MsApartReSendNothingUntilOneIsAdmitted) {
  for (bool admitOne : {false, true}) {
    SCOPED_TRACE(admitOne ? "a capture admitted after the completions" : "quiet after the completions");
    encoders->releaseStalls();
    make({});
    capture->prepareEncoder(kSmallAt25);
    const std::size_t before = submitted().size();
    fillPipeline();
    // Refused at 0, 45 … 315 ms; the refresh fires at 70, 140 … 350 ms, each
    // time under 70 ms after the last capture, and re-arms.
    std::shared_ptr<const video::Picture> last;
    for (int i = 0; i < 8; ++i) {
      last = capturePicture(3);
      advance(45ms, 3);
    }
    EXPECT_EQ(submitted().size(), before + 3);
    EXPECT_EQ(capture->submissionsForTesting().dropped, 8);

    encoders->releaseStalls();
    settle();
    if (admitOne) {
      auto admitted = capturePicture();
      EXPECT_FALSE(capture->submissionsForTesting().idleRefreshPending);
      advance(500ms);
      const auto frames = submitted();
      ASSERT_EQ(frames.size(), before + 4);
      EXPECT_EQ(frames.back().surfaceID, admitted->surfaceID());
    } else {
      // The refresh armed at 350 ms fires at 420, then one frame duration.
      advance(99ms);
      EXPECT_EQ(submitted().size(), before + 3);
      advance(1ms);
      const auto frames = submitted();
      ASSERT_EQ(frames.size(), before + 4);
      EXPECT_EQ(frames.back().surfaceID, last->surfaceID());
      EXPECT_TRUE(frames.back().forceKeyFrame);
    }
    capture.reset();
  }
}

TEST_F(Recovery, AnAdmissionRetryPollsWhileFramesArePendingAndResendsOnceNoneIs) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::int64_t advancedBy;  // µs the re-sent stamp is later than the capture
  };
  for (const Case& c : {Case{"never sent: its capture time", {}, 0},
                        Case{"every re-send advanced", {{"ORVANTA_ANCHOR", "first"}}, 160'000}}) {
    SCOPED_TRACE(c.name);
    encoders->releaseStalls();
    make(c.environment);
    const std::size_t before = submitted().size();
    std::atomic<bool> admit{true};
    std::atomic<int> asked{0};
    capture->onCanEncode = [&](std::int64_t) {
      asked += 1;
      return admit.load();
    };
    encoders->scriptFrames({kStall});
    capture->prepareEncoder(kSmallAt25);
    capturePicture(1);  // in flight, stalled
    advance(10ms, 1);

    admit = false;
    const std::int64_t captured = nowMicros();
    auto deferred = capturePicture(1);
    EXPECT_TRUE(capture->submissionsForTesting().admissionDeferred);
    EXPECT_EQ(capture->submissionsForTesting().dropped, 0);
    admit = true;
    // Polls once per frame duration while a frame is in flight; never asks.
    advance(150ms, 1);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(submitted().size(), before + 1);

    encoders->releaseStalls();
    settle();
    advance(50ms);  // the poll 160 ms after the refusal finds nothing pending
    const auto frames = submitted();
    ASSERT_EQ(frames.size(), before + 2);
    EXPECT_EQ(frames.back().surfaceID, deferred->surfaceID());
    EXPECT_EQ(frames.back().pts, captured + c.advancedBy);
    EXPECT_EQ(asked, 3);
    EXPECT_FALSE(capture->submissionsForTesting().admissionDeferred);
    advance(200ms);
    EXPECT_EQ(submitted().size(), before + 2);
    capture.reset();
  }
}

TEST_F(Recovery, TimersOfAnEarlierEpochOrAfterAStopDoNothing) {
  auto sink = std::make_shared<RecordingSink>();
  capture->pictureSink = sink;
  capture->prepareEncoder(kSmallAt25);
  std::atomic<bool> admit{true};
  capture->onCanEncode = [&](std::int64_t) { return admit.load(); };
  capturePicture();
  admit = false;
  capturePicture();  // deferred: a retry armed for 40 ms
  advance(20ms);

  capture->prepareEncoder(kSmallAt25);  // a reset: a new epoch
  admit = true;
  capturePicture();
  admit = false;
  auto deferred = capturePicture();  // deferred again: a retry armed for 60 ms
  admit = true;
  // The first retry belongs to the earlier epoch.
  advance(39ms);
  EXPECT_EQ(sink->count(), 2u);
  advance(1ms);
  ASSERT_EQ(sink->count(), 3u);
  EXPECT_EQ(sink->seen.back().surface, deferred->surfaceID());

  // Armed, then stopped: a stop ends every flag, and the timer finds nothing.
  admit = false;
  capturePicture();
  capture->requestKeyFrame();
  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  const auto after = capture->submissionsForTesting();
  EXPECT_EQ(after.recoveryAttemptsRemaining, 0);
  EXPECT_FALSE(after.recoveryRequested || after.idleRefreshPending || after.admissionDeferred);
  admit = true;
  advance(200ms);
  EXPECT_EQ(sink->count(), 3u);
}

TEST_F(Recovery, TheWatchdogProdsAStalledEncoderAndReportsItUnlessANewerFrameCame) {
  struct Case {
    const char* name;
    std::vector<FrameScript> script;
    std::chrono::milliseconds secondAfter;  // none when zero
    std::size_t stalled;
    std::size_t completedFrame;  // the frame whose time the completion asks for; 0: none
  };
  const Case cases[] = {
      {"a frame stalls", {kStall}, 0ms, 1, 1},
      {"a newer frame disarms the first's", {kStall, kGood}, 30ms, 1, 2},
      {"nothing in flight", {kGood}, 0ms, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoders->releaseStalls();
    make({});
    errors.clear();
    encoders->scriptFrames(c.script);
    capture->prepareEncoder(kSmallAt25);
    const std::size_t before = submitted().size();
    const std::size_t completionsBefore = encoders->journal().completions.size();
    capturePicture(1 - (c.script.size() == 1 && c.stalled == 0));
    if (c.secondAfter > 0ms) {
      advance(c.secondAfter, c.stalled);
      capturePicture(c.stalled);
    }
    advance(69ms, c.stalled);
    EXPECT_EQ(encoders->journal().completions.size(), completionsBefore);
    advance(31ms, c.stalled);
    const auto journal = encoders->journal();
    const std::vector<std::optional<std::int64_t>> completions(journal.completions.begin() + completionsBefore,
                                                               journal.completions.end());
    if (c.completedFrame == 0) {
      EXPECT_TRUE(completions.empty());
      EXPECT_TRUE(errors.empty());
    } else {
      ASSERT_EQ(completions.size(), 1u);
      EXPECT_EQ(completions[0], journal.frames[before + c.completedFrame - 1].pts);
      EXPECT_EQ(errors, std::vector<std::string>{"L’encodeur vidéo ne répond plus (-12916)"});
    }
    encoders->releaseStalls();
    capture.reset();
  }
}

TEST_F(Recovery, TheBitRateGoesToARunningEncoderWhichMayRefuseIt) {
  capture->prepareEncoder(kSmallAt25);
  auto rates = [&] {
    std::vector<std::int64_t> set;
    for (const auto& [key, value] : encoders->journal().properties) {
      if (key == encoder::Property::averageBitRate) set.push_back(std::get<std::int64_t>(value));
    }
    return set;
  };
  capture->setAverageBitRate(3'000'000);
  settle();
  EXPECT_EQ(rates(), (std::vector<std::int64_t>{1'000'000, 3'000'000}));
  // Refused (as libx265 refuses): no error, and frames go on.
  encoders->scriptProperty(encoder::Property::averageBitRate, encoder::kPropertyNotSupported);
  capture->setAverageBitRate(500'000);
  capturePicture();
  EXPECT_EQ(rates(), (std::vector<std::int64_t>{1'000'000, 3'000'000, 500'000}));
  EXPECT_EQ(handedOn().size(), 1u);
  EXPECT_TRUE(errors.empty());
  // Stopped: the encoder is not asked.
  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  capture->setAverageBitRate(4'000'000);
  settle();
  EXPECT_EQ(rates().size(), 3u);
}

TEST(ResendStamps, TheEnvironmentRule) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool advances;
  };
  const Case cases[] = {
      {{}, false},
      {{{"ORVANTA_LATENCY", "1.1"}, {"ORVANTA_RESTAMP", "capture"}}, true},
      {{{"ORVANTA_LATENCY", "1.0"}, {"ORVANTA_RESTAMP", "capture"}}, false},
      {{{"ORVANTA_LATENCY", "1.0"}, {"ORVANTA_RESTAMP", "capture"}, {"ORVANTA_ANCHOR", "first"}}, false},
      {{{"ORVANTA_RESTAMP", "advance"}}, true},
      {{{"ORVANTA_RESTAMP", "Advance"}, {"ORVANTA_ANCHOR", "first"}}, true},
      {{{"ORVANTA_RESTAMP", "Advance"}}, false},
      {{{"ORVANTA_ANCHOR", "first"}}, true},
      {{{"ORVANTA_ANCHOR", "First"}, {"ORVANTA_LATENCY", "1.1 "}}, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
    EXPECT_EQ(ScreenCapture::advancesEveryResend(c.environment), c.advances) << shown;
  }
}

// The live frame rate on the simulated streams: each stream's minimum
// interval, a hidden tile's two pictures a second, and the pacer.
class LiveFrameRate : public testing::CaptureFixture {};

TEST_F(LiveFrameRate, ZeroFramesASecondMeansOnePictureASecondAndHalfASecondForAHiddenTile) {
  // Tile 0 is hidden but keeps its stream for the sound.
  ASSERT_NO_THROW(startTwoTiles(halves({0}), true).result());
  ASSERT_EQ(service->streamCount(), 2u);
  capture->setFrameRate(0);
  EXPECT_EQ(service->record(0).configuration.minimumFrameInterval, base::MediaTime::make(1, 2));
  EXPECT_EQ(service->record(1).configuration.minimumFrameInterval, base::MediaTime::make(1, 1));
  EXPECT_EQ(service->record(0).updates, 1);
  EXPECT_EQ(service->record(1).updates, 1);
  EXPECT_EQ(capture->pacerForTesting().interval, 1'000'000'000u);
  EXPECT_EQ(capture->submissionsForTesting().frameRateCap, 0);
  // The frame duration follows the quality until the next preparation.
  EXPECT_EQ(capture->submissionsForTesting().frameDuration, base::MediaTime::make(1, 30));

  // Two seconds of a screen that changes every 100 ms.
  for (int step = 0; step < 20; ++step) {
    service->deliverFrames();
    queue.advance(100ms);
  }
  capture->waitForQueueForTesting();
  std::lock_guard lock(mutex);
  std::map<std::optional<std::size_t>, int> perTile;
  for (const auto& sample : samples) perTile[sample.first] += 1;
  EXPECT_EQ(perTile[1], 2);
  EXPECT_EQ(perTile[0], 4);

  // The hidden tile's stream refuses the update: ignored, the rest goes on.
  service->failNext(testing::Call::update, platform::CaptureError::of(platform::kCaptureInternal));
  capture->setFrameRate(60);
  queue.runUntilIdle();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(service->record(1).configuration.minimumFrameInterval, base::MediaTime::make(1, 60));
  EXPECT_EQ(capture->pacerForTesting().interval, 16'666'666u);
}

// The scripted encoder, whose encodeFrame can be held: it catches the
// capture queue in the middle of a task.
class HeldEncoders final : public encoder::CompressionSessionFactory {
 public:
  encoder::CreatedSession create(const encoder::SessionRequest& request) override {
    auto created = inner_.create(request);
    if (created.session) created.session = std::make_unique<Session>(std::move(created.session), *this);
    return created;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Until `count` calls of encodeFrame have returned.
  bool waitForReturns(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return returned_ >= count; });
  }
  std::size_t returned() {
    std::lock_guard lock(mutex_);
    return returned_;
  }

 private:
  class Session final : public encoder::CompressionSession {
   public:
    Session(std::unique_ptr<encoder::CompressionSession> inner, HeldEncoders& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    encoder::Status setProperty(encoder::Property key, const encoder::PropertyValue& value) override {
      return inner_->setProperty(key, value);
    }
    encoder::CopiedProperty copyProperty(encoder::Property key) override { return inner_->copyProperty(key); }
    encoder::Status prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    encoder::EncodeResult encodeFrame(std::shared_ptr<const video::Picture> picture, std::int64_t pts,
                                      std::int64_t duration, bool key, std::uint64_t reference) override {
      {
        std::unique_lock lock(owner_.mutex_);
        owner_.held_ = owner_.holding_;
        owner_.changed_.notify_all();
        owner_.changed_.wait(lock, [&] { return !owner_.holding_; });
      }
      const encoder::EncodeResult result = inner_->encodeFrame(std::move(picture), pts, duration, key, reference);
      std::lock_guard lock(owner_.mutex_);
      owner_.returned_ += 1;
      owner_.changed_.notify_all();
      return result;
    }
    encoder::Status completeFrames(std::optional<std::int64_t> untilPts) override {
      return inner_->completeFrames(untilPts);
    }
    void invalidate() override { inner_->invalidate(); }

   private:
    std::unique_ptr<encoder::CompressionSession> inner_;
    HeldEncoders& owner_;
  };

  SimEncoderFactory inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false, held_ = false;
  std::size_t returned_ = 0;
};

// The capture goes away while its queue is in the middle of a re-send, which
// then arms its watchdog on that queue: the queue must still be there.
TEST(RecoveryThreads, TheCaptureGoesAwayWhileItsQueueResendsAPicture) {
  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  auto encoders = std::make_shared<HeldEncoders>();
  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = std::make_shared<platform::SimCaptureService>(displays, queue);
  wiring.encoderFactory = encoders;
  auto capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
  capture->prepareEncoder({"small", 64, 32, 1'000'000, 250});
  capture->encode(video::Picture::make(64, 32), base::MediaTime::make(1, 1000));
  ASSERT_TRUE(encoders->waitForReturns(1));  // submitted on the capture queue
  encoders->hold();
  capture->requestKeyFrame();  // re-sends the picture on the capture queue, one frame later
  ASSERT_TRUE(encoders->waitUntilHeld());
  std::thread ending([&] { capture.reset(); });
  // Long enough for the destructor to reach the queue on most runs; the
  // outcome does not depend on it.
  std::this_thread::sleep_for(50ms);
  encoders->release();
  ending.join();
  EXPECT_EQ(encoders->returned(), 2u);  // the picture, then its re-send
}

// Key-frame requests come on the sender's thread while frames flow on the
// capture queue and outputs on the encoder's thread.
TEST(RecoveryThreads, KeyFrameRequestsFromAnotherThreadWhileFramesFlow) {
  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = std::make_shared<platform::SimCaptureService>(displays, queue);
  wiring.encoderFactory = std::make_shared<SimEncoderFactory>();
  ScreenCapture capture(wiring, {});
  std::atomic<int> frames{0}, keys{0};
  capture.onFrame = [&](const Bytes&, std::int64_t, bool key) {
    frames += 1;
    if (key) keys += 1;
  };
  capture.prepareEncoder({"small", 64, 32, 1'000'000, 250});
  std::atomic<bool> done{false};
  std::atomic<int> requests{0};
  std::thread sender([&] {
    while (!done) {
      capture.requestKeyFrame();
      requests += 1;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::shared_ptr<const video::Picture> picture = video::Picture::make(64, 32);
  for (int i = 0; i < 200; ++i) {
    capture.encode(picture, base::MediaTime::make(i, 1000));
    std::this_thread::sleep_for(1ms);
  }
  while (requests < 20) std::this_thread::sleep_for(1ms);
  done = true;
  sender.join();
  EXPECT_GT(frames, 0);
  EXPECT_GT(keys, 1);
  EXPECT_LE(keys, frames);
}

}  // namespace
}  // namespace pelorin
