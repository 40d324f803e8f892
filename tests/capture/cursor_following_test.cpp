// The enlarged pointer in the capture, on scripted peers and the capture
// queue's virtual clock: the streams draw the pointer exactly when the
// overlay does not, both timers follow the pointer size, and the frame timer
// re-sends the latest picture only when the pointer state changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/encoder/sim/sim_compression_session.h"
#include "platform/pointer/sim/sim_pointer_source.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::DisplayPoint;

// 25 frames a second: the frame timer ticks every 40 ms exactly.
const VideoQuality kQuality{"small", 640, 360, 1'000'000, 25};

class PresentedPictures final : public PictureSink {
 public:
  void present(std::shared_ptr<const video::Picture> picture, base::MediaTime) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(picture));
  }
  std::vector<std::shared_ptr<const video::Picture>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<const video::Picture>> seen_;
};

// Pixels the pointer lightens on black.
int pointerPixels(const video::Picture& picture) {
  int count = 0;
  for (int row = 0; row < picture.height(); ++row)
    for (int x = 0; x < picture.width(); ++x) count += picture.plane(0)[row * picture.stride(0) + x] != 16;
  return count;
}
bool showsPointer(const video::Picture& picture) { return pointerPixels(picture) > 0; }

class CursorFollowing : public ::testing::Test {
 protected:
  CursorFollowing() {
    left = displays->addDisplay({.name = "Gauche", .modes = {{1, 640, 360, 640, 360, 60}}});
    right = displays->addDisplay({.name = "Droite", .origin = {640, 0}, .modes = {{2, 640, 360, 640, 360, 60}}});
    // A white 4 × 4 pointer, hot spot at its top left.
    pointer->setImage(*platform::PointerImage::make(4, 4, {0, 0}, std::vector<std::uint32_t>(16, 0xffffffffu)));
    pointer->setLocation(DisplayPoint{100, 100});
    capture = make(pointer);
  }
  ~CursorFollowing() override {
    capture.reset();
    queue.advance(10s);
  }

  std::unique_ptr<ScreenCapture> make(std::shared_ptr<platform::PointerSource> source) {
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    wiring.uptime = [this] { return uptime.load(); };
    wiring.encoderFactory = encoders;
    wiring.virtualClock = true;
    wiring.pointer = std::move(source);
    wiring.displays = displays;
    return std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
  }

  platform::ContentFilter filterOf(platform::DisplayId id) {
    auto info = displays->display(id).value();
    return platform::ContentFilter::ofDisplay(
        {id, info.uuid, {static_cast<int>(info.bounds.x), static_cast<int>(info.bounds.y), 640, 360}});
  }
  void startTwoTiles() {
    auto started = base::spawn(queue, capture->start({filterOf(left), filterOf(right)},
                                                     {Rect{0, 0, 320, 180}, Rect{320, 0, 320, 180}}, kQuality, false,
                                                     AudioCodec::aac, {left, right}));
    ASSERT_TRUE(queue.runUntil([&] { return started.done(); }));
    started.result();
  }
  std::vector<bool> streamsShowPointer() {
    std::vector<bool> shows;
    for (std::size_t i = 0; i < service->streamCount(); ++i) shows.push_back(service->record(i).configuration.showsCursor);
    return shows;
  }
  int updates() {
    int total = 0;
    for (std::size_t i = 0; i < service->streamCount(); ++i) total += service->record(i).updates;
    return total;
  }

  // A picture sink, a 1:1 region over the left display and a black picture
  // as the latest one captured.
  void presentLive(int percent) {
    capture->pictureSink = sink;
    capture->prepareEncoder(kQuality);
    capture->cursor()->configure({{left, platform::DisplayRect{0, 0, 640, 360}}}, percent);
    capture->startCursorFollowing();
    std::shared_ptr<video::Picture> black = video::Picture::make(640, 360);
    black->fillBlack();
    capture->encode(black, base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(uptime.load())));
    settle();
  }
  // The layer preparation and the capture queue done, the main queue served.
  void settle() {
    CursorOverlay::renderQueue().waitUntilIdle();
    capture->waitForQueueForTesting();
    queue.runUntilIdle();
  }
  // Moves the uptime, the capture queue's clock and the main queue's together.
  void advance(std::chrono::milliseconds by) {
    for (auto step = 0ms; step < by; step += 1ms) {
      uptime += 1'000'000;
      queue.advance(1ms);
      capture->advanceClockForTesting(1ms);
      settle();
    }
  }
  std::size_t presented() { return sink->seen().size(); }

  base::VirtualMainQueue queue;
  std::shared_ptr<platform::SimDisplayServer> displays = std::make_shared<platform::SimDisplayServer>();
  std::shared_ptr<platform::SimCaptureService> service =
      std::make_shared<platform::SimCaptureService>(*displays, queue);
  std::shared_ptr<encoder::sim::SimEncoderFactory> encoders = std::make_shared<encoder::sim::SimEncoderFactory>();
  std::shared_ptr<platform::SimPointerSource> pointer = std::make_shared<platform::SimPointerSource>();
  std::shared_ptr<PresentedPictures> sink = std::make_shared<PresentedPictures>();
  std::atomic<std::uint64_t> uptime{5'000'000'000};
  platform::DisplayId left = 0, right = 0;
  std::unique_ptr<ScreenCapture> capture;
};

TEST_F(CursorFollowing, StreamsDrawThePointerExactlyWhenTheOverlayDoesNot) {
  capture->cursor()->configure({{left, {}}, {right, {}}}, 100);
  startTwoTiles();
  ASSERT_EQ(streamsShowPointer(), (std::vector<bool>{true, true}));
  EXPECT_FALSE(capture->followsCursor());

  struct Step {
    int percent;
    bool overlay;
    int newUpdates;  // only streams whose setting changes are updated
  } steps[] = {{150, true, 2}, {200, true, 0}, {100, false, 2}, {101, true, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.percent);
    const int before = updates();
    capture->setCursorPercent(step.percent);
    queue.runUntilIdle();
    EXPECT_EQ(streamsShowPointer(), (std::vector<bool>{!step.overlay, !step.overlay}));
    EXPECT_EQ(updates() - before, step.newUpdates);
    EXPECT_EQ(capture->followsCursor(), step.overlay);
    EXPECT_EQ(capture->cursor()->followsShape(), step.overlay);
  }

  // No regions: inactive at any size.
  capture->cursor()->setRegions({});
  capture->setCursorPercent(300);
  EXPECT_EQ(streamsShowPointer(), (std::vector<bool>{true, true}));
  EXPECT_FALSE(capture->followsCursor());

  // Stopping ends both timers.
  capture->cursor()->setRegions({{left, {}}});
  capture->setCursorPercent(300);
  ASSERT_TRUE(capture->followsCursor());
  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  EXPECT_FALSE(capture->followsCursor());
  EXPECT_FALSE(capture->cursor()->followsShape());
}

TEST_F(CursorFollowing, AnActiveOverlayAtStartHidesTheStreamsPointerFromTheFirstConfiguration) {
  struct Case {
    const char* what;
    bool pointerSource;
    bool overlay;
  } cases[] = {{"with a pointer", true, true}, {"without a pointer to read", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture = make(c.pointerSource ? pointer : nullptr);
    const std::size_t first = service->streamCount();
    capture->cursor()->configure({{left, {}}, {0, {}}}, 200);
    startTwoTiles();
    for (std::size_t i = first; i < service->streamCount(); ++i) {
      EXPECT_EQ(service->record(i).configuration.showsCursor, !c.overlay);
      EXPECT_EQ(service->record(i).updates, 0);
    }
    EXPECT_EQ(capture->followsCursor(), c.overlay);
    capture.reset();
    queue.advance(1s);
  }
}

TEST_F(CursorFollowing, TheFrameIntervalIsOneFrameAndNeverBelow8Milliseconds) {
  struct Case {
    std::int64_t frameRate;
    std::int64_t nanoseconds;
  } cases[] = {{-5, 1'000'000'000}, {0, 1'000'000'000}, {1, 1'000'000'000}, {2, 500'000'000},
               {30, 33'333'333},    {125, 8'000'000},    {126, 8'000'000},   {1000, 8'000'000}};
  for (const Case& c : cases)
    EXPECT_EQ(ScreenCapture::cursorInterval(c.frameRate), std::chrono::nanoseconds(c.nanoseconds)) << c.frameRate;
}

TEST_F(CursorFollowing, OnAStillScreenEachPointerChangeSendsOneMorePicture) {
  presentLive(200);
  ASSERT_EQ(presented(), 1u);
  EXPECT_FALSE(showsPointer(*sink->seen()[0])) << "the first picture goes out before the layer is ready";

  // The layer is ready: the next tick, not earlier, sends the picture with it.
  advance(39ms);
  EXPECT_EQ(presented(), 1u);
  advance(1ms);
  ASSERT_EQ(presented(), 2u);
  EXPECT_TRUE(showsPointer(*sink->seen()[1]));
  advance(200ms);
  EXPECT_EQ(presented(), 2u) << "a steady pointer sends nothing";

  // One move, one picture.
  pointer->setLocation(DisplayPoint{300, 200});
  advance(40ms);
  EXPECT_EQ(presented(), 3u);
  advance(400ms);
  EXPECT_EQ(presented(), 3u);

  // Still for 3 s since that move (seen at the tick of 280 ms): one picture
  // without the pointer at 3280 ms, then none.
  advance(2'560ms);
  EXPECT_EQ(presented(), 3u);
  advance(40ms);
  ASSERT_EQ(presented(), 4u);
  EXPECT_FALSE(showsPointer(*sink->seen()[3]));
  advance(400ms);
  EXPECT_EQ(presented(), 4u);

  // A new shape is taken by the 0.1 s poll (at 3800 ms) and sent at once with
  // the layer at hand, then again once its own layer is ready.
  pointer->setLocation(DisplayPoint{310, 200});
  advance(40ms);
  ASSERT_EQ(presented(), 5u);
  pointer->setImage(*platform::PointerImage::make(2, 2, {0, 0}, std::vector<std::uint32_t>(4, 0xffffffffu)));
  advance(79ms);
  EXPECT_EQ(presented(), 5u);
  advance(1ms);
  ASSERT_EQ(presented(), 6u);
  EXPECT_EQ(capture->cursor()->shape()->width, 2);
  EXPECT_EQ(pointerPixels(*sink->seen()[5]), pointerPixels(*sink->seen()[4])) << "the old layer";
  advance(40ms);
  ASSERT_EQ(presented(), 7u);
  EXPECT_LT(pointerPixels(*sink->seen()[6]), pointerPixels(*sink->seen()[5]));
}

// Following that starts before any encoder was prepared ticks at the
// starting rate of 30 a second, not once a second.
TEST_F(CursorFollowing, FollowingStartedBeforeTheEncoderTicksThirtyTimesASecond) {
  capture->cursor()->configure({{left, platform::DisplayRect{0, 0, 640, 360}}}, 200);
  capture->startCursorFollowing();
  capture->pictureSink = sink;
  capture->prepareEncoder(kQuality);
  std::shared_ptr<video::Picture> black = video::Picture::make(640, 360);
  black->fillBlack();
  capture->encode(black, base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(uptime.load())));
  settle();
  ASSERT_EQ(presented(), 1u);
  // Ticks at 33 ms (too close to the live picture's 40 ms frame) and 67 ms.
  advance(67ms);
  ASSERT_EQ(presented(), 2u);
  EXPECT_TRUE(showsPointer(*sink->seen()[1]));
}

TEST_F(CursorFollowing, ARefusedResendIsTriedAgainAtTheNextTick) {
  presentLive(200);
  advance(40ms);  // the picture with the layer
  ASSERT_EQ(presented(), 2u);

  // Too soon after a live picture: nothing until one frame duration later.
  std::shared_ptr<video::Picture> live = video::Picture::make(640, 360);
  live->fillBlack();
  advance(20ms);
  capture->encode(live, base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(uptime.load())));
  settle();
  ASSERT_EQ(presented(), 3u) << "the live picture";
  pointer->setLocation(DisplayPoint{320, 200});
  advance(20ms);  // the tick 20 ms after the live picture
  EXPECT_EQ(presented(), 3u);
  advance(40ms);
  EXPECT_EQ(presented(), 4u);

  // Inactive or stopped: the timer re-sends nothing.
  capture->cursor()->setPercent(100);
  pointer->setLocation(DisplayPoint{330, 200});
  advance(80ms);
  EXPECT_EQ(presented(), 4u);
}

TEST_F(CursorFollowing, TwoPicturesInTheEncoderHoldTheResend) {
  encoders->scriptFrames({{.outcome = encoder::sim::Outcome::stall}, {.outcome = encoder::sim::Outcome::stall}});
  capture->prepareEncoder(kQuality);
  capture->cursor()->configure({{left, platform::DisplayRect{0, 0, 640, 360}}}, 200);
  capture->startCursorFollowing();
  for (int i = 0; i < 2; ++i) {
    std::shared_ptr<video::Picture> black = video::Picture::make(640, 360);
    black->fillBlack();
    capture->encode(black, base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(uptime.load())));
    settle();
  }
  ASSERT_EQ(encoders->journal().frames.size(), 2u);
  pointer->setLocation(DisplayPoint{300, 200});
  advance(60ms);  // the tick at 40 ms, before the encoder's watchdog
  EXPECT_EQ(encoders->journal().frames.size(), 2u);
  // Both out: the next tick sends the picture again.
  encoders->releaseStalls();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (capture->submissionsForTesting().pendingFrames != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  advance(20ms);
  EXPECT_EQ(encoders->journal().frames.size(), 3u);
}

}  // namespace
}  // namespace pelorin
