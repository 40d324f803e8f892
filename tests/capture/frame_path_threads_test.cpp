// The frame path while pictures come from several threads at once and its
// callbacks call back into the capture (ThreadSanitizer runs this too): no
// deadlock, and every picture is accounted for exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/encoder/sim/sim_compression_session.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

const VideoQuality kThreadedQuality{"small", 64, 32, 1'000'000, 30};
constexpr int kThreads = 3, kPicturesEach = 200;

// Reads the capture's bookkeeping from inside each presentation: a lock held
// across the call would deadlock here.
class ReadingSink final : public PictureSink {
 public:
  explicit ReadingSink(ScreenCapture*& capture) : capture_(capture) {}
  void present(std::shared_ptr<const video::Picture>, base::MediaTime) override {
    (void)capture_->submissionsForTesting();
    presented += 1;
  }
  std::atomic<int> presented{0};

 private:
  ScreenCapture*& capture_;
};

class FramePathThreads : public ::testing::Test {
 protected:
  std::unique_ptr<ScreenCapture> makeCapture(std::shared_ptr<encoder::CompressionSessionFactory> encoders) {
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.encoderFactory = std::move(encoders);
    // A clock that stands still: no one-second window closes, so the counts
    // cover the whole test.
    wiring.uptime = [] { return std::uint64_t{1'000'000'000}; };
    // Re-sends of a deferred picture wait for a queue clock that stands
    // still, so each picture is counted once however long the flood takes.
    wiring.virtualClock = true;
    return std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
  }

  // Every thread submits its pictures, stamped in its own millisecond range,
  // while the main queue is served; then waits until none is in flight.
  void flood() {
    std::vector<std::thread> threads;
    std::atomic<int> finished{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPicturesEach; ++i) {
          capture->encode(picture, base::MediaTime::make(std::int64_t(t) * 100'000 + i, 1000));
          if (i % 16 == 0) std::this_thread::yield();
        }
        finished += 1;
      });
    }
    ASSERT_TRUE(queue.runUntil([&] { return finished == kThreads; }, 30s));
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(queue.runUntil([&] { return capture->submissionsForTesting().pendingFrames == 0; }, 30s));
  }

  base::VirtualMainQueue queue;
  std::shared_ptr<const video::Picture> picture = video::Picture::make(64, 32);
  std::unique_ptr<ScreenCapture> capture;
  ScreenCapture* raw = nullptr;
  std::atomic<int> asked{0}, refused{0};
};

TEST_F(FramePathThreads, ASinkAndTheAdmissionCheckReadingTheCaptureWhilePicturesFlow) {
  capture = makeCapture(nullptr);
  raw = capture.get();
  auto sink = std::make_shared<ReadingSink>(raw);
  capture->pictureSink = sink;
  capture->onCanEncode = [this](std::int64_t) {
    (void)raw->submissionsForTesting();
    // Some frames deferred by the sender, the first one always: how many
    // pictures reach this check depends on how fast the capture queue runs.
    const bool take = (asked++ % 7) != 0;
    if (!take) refused += 1;
    return take;
  };
  capture->prepareEncoder(kThreadedQuality);
  ASSERT_NO_FATAL_FAILURE(flood());

  const auto counts = capture->submissionsForTesting();
  EXPECT_EQ(counts.sent, sink->presented.load());
  // Each picture was presented, dropped at admission, or deferred: once.
  EXPECT_EQ(counts.sent + counts.dropped + refused.load(), kThreads * kPicturesEach);
  EXPECT_EQ(asked.load(), kThreads * kPicturesEach - counts.dropped);
  EXPECT_GT(refused.load(), 0);
}

TEST_F(FramePathThreads, EncodedOutputCallingBackIntoTheCaptureOnTheEncodersThread) {
  auto encoders = std::make_shared<encoder::sim::SimEncoderFactory>();
  capture = makeCapture(encoders);
  raw = capture.get();
  std::atomic<int> frames{0}, resubmitted{0};
  capture->onCanEncode = [this](std::int64_t) {
    (void)raw->submissionsForTesting();
    const bool take = (asked++ % 5) != 2;
    if (!take) refused += 1;
    return take;
  };
  // The output thread reads the bookkeeping and, now and then, hands in one
  // more picture (it hops to the capture queue).
  capture->onFrame = [&](const Bytes&, std::int64_t pts, bool) {
    (void)raw->submissionsForTesting();
    if (frames++ % 10 == 0) {
      resubmitted += 1;
      raw->encode(picture, base::MediaTime::make(pts + 1, 1'000'000));
    }
  };
  capture->prepareEncoder(kThreadedQuality);
  ASSERT_NO_FATAL_FAILURE(flood());
  // A picture handed in by the last output may still be on its way.
  const auto accounted = [&] {
    const auto counts = capture->submissionsForTesting();
    return counts.pendingFrames == 0 &&
           counts.sent + counts.dropped + refused.load() == kThreads * kPicturesEach + resubmitted.load();
  };
  EXPECT_TRUE(queue.runUntil(accounted, 30s));

  const auto counts = capture->submissionsForTesting();
  const int pictures = kThreads * kPicturesEach + resubmitted.load();
  EXPECT_EQ(counts.sent, frames.load());
  EXPECT_EQ(counts.sent + counts.dropped + refused.load(), pictures);
  EXPECT_EQ(int(encoders->journal().frames.size()), frames.load());
  capture.reset();  // invalidates the session with no output left to come
}

}  // namespace
}  // namespace pelorin
