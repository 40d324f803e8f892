// The enlarged pointer from end to end: a 1440 × 900 Xvfb screen captured
// into 1920 × 1080 at 200 %, encoded by x264 and decoded by ffmpeg. The
// capture's queue, the shape poll and the pointer's stillness run on virtual
// clocks; the X server, the capture stream and the encoder are real.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/display/x11/x11_display_server.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "platform/pointer/x11/x11_pointer_source.h"
#include "support/file_contents.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_cursor.h"
#include "support/x_painter.h"
#include "support/x_server.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;

struct Box {
  int left = kWidth, top = kHeight, right = -1, bottom = -1;  // inclusive
  int pixels = 0;
};

// The dark pixels of a decoded luma plane where the white screen shows
// (1728 pixels wide from x = 96, black bars on both sides).
Box darkBox(const std::string& luma) {
  Box box;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 96; x < 96 + 1728; ++x) {
      if (static_cast<unsigned char>(luma[static_cast<std::size_t>(y) * kWidth + x]) >= 125) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
      box.pixels += 1;
    }
  }
  return box;
}

class PointerOverlayOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::TestXServer::xvfb(1440, 900);
    ASSERT_TRUE(server->running()) << server->failure();
    testing::XPainter painter(server->display());
    ASSERT_TRUE(painter.ok());
    painter.fill(0, 0, 1440, 900, 0xFFFFFF);
    cursorClient = std::make_unique<testing::XCursorClient>(server->display());
    // A black 12 × 12 square, hot spot (3, 2).
    ASSERT_TRUE(cursorClient->setRootCursor(std::vector<std::string>(12, "############"), 3, 2));
    move(700, 400);

    service = std::make_shared<platform::X11CaptureService>(server->display());
    displays = platform::X11DisplayServer::connect(queue, server->display().c_str());
    ASSERT_TRUE(displays);
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    wiring.encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>();
    wiring.uptime = [this] { return uptime.load(); };
    wiring.virtualClock = true;
    wiring.pointer = platform::X11PointerSource::connect(server->display().c_str());
    ASSERT_TRUE(wiring.pointer);
    wiring.displays = displays;
    capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
    capture->onFrame = [this](const Bytes& unit, std::int64_t, bool) {
      std::lock_guard lock(mutex);
      stream.insert(stream.end(), unit.begin(), unit.end());
      frames += 1;
    };
  }
  void TearDown() override {
    if (capture) {
      auto stopped = base::spawn(queue, capture->stop());
      queue.runUntil([&] { return stopped.done(); });
    }
  }

  void move(int x, int y) {
    auto result = testing::runProcess(
        {"env", "DISPLAY=" + server->display(), "xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  }
  // Pictures admitted so far, live and re-sent.
  std::uint64_t pictures() { return capture->submissionsForTesting().submissionSerial; }
  // Every admitted picture has left the encoder.
  void drain() {
    ASSERT_TRUE(queue.runUntil([&] { return frames.load() >= pictures(); }, 20s)) << frames << " of " << pictures();
  }
  // Moves the uptime and both queues' clocks together, one millisecond at a
  // time, letting what each step started finish first.
  void advance(std::chrono::milliseconds by) {
    for (auto step = 0ms; step < by; step += 1ms) {
      uptime += 1'000'000;
      queue.advance(1ms);
      capture->advanceClockForTesting(1ms);
      CursorOverlay::renderQueue().waitUntilIdle();
      capture->waitForQueueForTesting();
      drain();
      if (HasFatalFailure()) return;
    }
  }
  // Advances until one more picture was admitted; the time it took.
  std::chrono::milliseconds untilNextPicture(std::chrono::milliseconds limit) {
    const std::uint64_t before = pictures();
    auto waited = 0ms;
    while (pictures() == before && waited < limit) {
      advance(1ms);
      waited += 1ms;
    }
    return waited;
  }

  std::unique_ptr<testing::TestXServer> server;
  std::unique_ptr<testing::XCursorClient> cursorClient;
  base::VirtualMainQueue queue;
  std::shared_ptr<platform::X11CaptureService> service;
  std::shared_ptr<platform::X11DisplayServer> displays;
  std::atomic<std::uint64_t> uptime{10'000'000'000};
  std::unique_ptr<ScreenCapture> capture;
  std::mutex mutex;
  Bytes stream;
  std::atomic<std::uint64_t> frames{0};
};

TEST_F(PointerOverlayOnX11, TheEnlargedPointerFollowsTheMouseIntoTheEncodedPictures) {
  auto content = std::get<platform::ShareableContent>(service->readContent(false));
  ASSERT_EQ(content.displays.size(), 1u);
  const platform::ShareableDisplay display = content.displays.front();
  capture->cursor()->configure({{display.displayID, std::nullopt}}, 200);
  auto started = base::spawn(queue, capture->start({platform::ContentFilter::ofDisplay(display)}, {std::nullopt},
                                                   VideoQuality{"test", kWidth, kHeight, 4'000'000, 30}, false,
                                                   AudioCodec::aac, {display.displayID}));
  ASSERT_TRUE(queue.runUntil([&] { return started.done(); }, 20s));
  started.result();
  ASSERT_TRUE(capture->followsCursor());

  // 1: the first picture, before the pointer's layer is ready.
  ASSERT_TRUE(queue.runUntil([&] { return pictures() >= 1; }, 20s));
  drain();
  // 2: once the layer is ready, the next frame tick sends it with the pointer.
  EXPECT_LE(untilNextPicture(100ms), 34ms);
  // 3: one move on the still screen, one more picture, then nothing.
  move(100, 50);
  EXPECT_LE(untilNextPicture(100ms), 34ms);
  advance(500ms);
  EXPECT_EQ(pictures(), 3u);
  // 4: 3 s still since the move: one picture without the pointer.
  EXPECT_LE(untilNextPicture(3'000ms), 2'500ms + 34ms);
  advance(300ms);
  EXPECT_EQ(pictures(), 4u);
  // 5: shown again; 6: a new system pointer within 0.1 s plus one frame.
  move(700, 400);
  EXPECT_LE(untilNextPicture(100ms), 34ms);
  auto watch = testing::runProcess({"env", "DISPLAY=" + server->display(), "xsetroot", "-cursor_name", "watch"});
  ASSERT_EQ(watch.exitCode, 0) << watch.errors;
  EXPECT_LE(untilNextPicture(500ms), 134ms);
  advance(300ms);  // the new shape's own layer
  const std::uint64_t total = pictures();

  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }, 20s));
  capture.reset();

  testing::TempDir temp;
  const std::string path = (temp / "pointer.h264").string(), raw = (temp / "pointer.yuv").string();
  {
    std::lock_guard lock(mutex);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  auto decoded = testing::runProcess(
      {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", raw});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.errors;
  const std::string bytes = testing::fileContents(raw);
  const std::size_t frameBytes = std::size_t{kWidth} * kHeight * 3 / 2;
  ASSERT_EQ(bytes.size(), frameBytes * total);
  auto lumaOf = [&](std::size_t index) { return bytes.substr(index * frameBytes, std::size_t{kWidth} * kHeight); };

  // The display shows at 1.2 from x = 96; the pointer at 2.4: its image's
  // top-left corner is the hot spot's place less 2.4 × (3, 2), 28.8 across.
  struct Expected {
    std::size_t picture;
    double x, y;  // the mouse, in screen pixels
  } shown[] = {{1, 700, 400}, {2, 100, 50}, {4, 700, 400}};
  for (const Expected& e : shown) {
    SCOPED_TRACE(e.picture);
    const Box box = darkBox(lumaOf(e.picture));
    const double left = 96 + 1.2 * e.x - 7.2, top = 1.2 * e.y - 4.8;
    EXPECT_NEAR(box.left, left, 1);
    EXPECT_NEAR(box.top, top, 1);
    EXPECT_NEAR(box.right + 1, left + 28.8, 1);
    EXPECT_NEAR(box.bottom + 1, top + 28.8, 1);
  }
  // Before the layer and after 3 s of stillness: no pointer at all, so the
  // capture never drew the system pointer at its own size.
  EXPECT_EQ(darkBox(lumaOf(0)).pixels, 0);
  EXPECT_EQ(darkBox(lumaOf(3)).pixels, 0);
  // The watch is another image than the square.
  EXPECT_NE(darkBox(lumaOf(total - 1)).pixels, darkBox(lumaOf(4)).pixels);
}

}  // namespace
}  // namespace pelorin
