// ScreenCapture on a real X server: a monitor deleted under a live capture,
// restarts while it is missing and once it is back under its name.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <atomic>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::ContentFilter;

// Serves `queue` until `event` came (`done`), however slowly a busy machine
// runs the capture's threads and the X server.
::testing::AssertionResult serveUntil(base::VirtualMainQueue& queue, std::string_view event,
                                      const std::function<bool()>& done) {
  // The queue is served in slices of at most 100 ms. A slice that ends without the event is no
  // failure, so its result is dropped and the verdict is left to waitForEvent.
  return testing::waitForEvent(event, done, [&] { queue.runUntil(done, 100ms); });
}

// Gives each test its own 1280x720 Xvfb server whose right half holds a monitor named TV, and a
// ScreenCapture wired to it with the FFmpeg encoders. Tests start the capture themselves and must
// keep serving `queue` for its tasks to advance.
class ScreenCaptureOnX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::TestXServer::xvfb(1280, 720);
    ASSERT_TRUE(server->running()) << server->failure();
    setMonitor();
    service = std::make_shared<platform::X11CaptureService>(server->display());
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    wiring.encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>();
    wiring.uptime = [] { return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()); };
    // Samples are only counted, not kept. The counter is atomic, so the count holds whichever
    // thread delivers them.
    wiring.onSample = [this](std::optional<std::size_t>, const platform::CaptureSample&) { samples += 1; };
    capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
    capture->onStreamError = [this](const CaptureError& error) { streamErrors.push_back(error.code); };
  }
  // Stops the capture while the whole fixture is alive: `samples` and `streamErrors` are declared
  // after `capture`, so they are destroyed before it. The pointer is null when a test has already
  // reset the capture itself.
  void TearDown() override {
    if (capture) {
      auto stopped = base::spawn(queue, capture->stop());
      queue.runUntil([&] { return stopped.done(); });
    }
  }

  // Runs xrandr against the test's server, not the session's display. A failed ASSERT leaves only
  // this function, so the caller goes on with the monitors as they were.
  void xrandr(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"xrandr", "-d", server->display()});
    auto result = testing::runProcess(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  }
  // The geometry reads width/mm x height/mm + x + y: 640x360 pixels, 169x95 mm, at (640, 0).
  // "none" ties the monitor to no output, so it can be deleted and set again freely.
  void setMonitor() { xrandr({"--setmonitor", "TV", "640/169x360/95+640+0", "none"}); }

  // Finds the monitor by its exact frame in a fresh reading of the content, not by name. Without a
  // match the test is marked failed and an empty display is returned.
  platform::ShareableDisplay tv() {
    auto content = std::get<platform::ShareableContent>(service->readContent(false));
    for (const auto& display : content.displays) {
      if (display.frame == platform::CaptureRect{640, 0, 640, 360}) return display;
    }
    ADD_FAILURE() << "no TV monitor";
    return {};
  }

  // Runs a task to its end; its steps wait on the backend's threads.
  std::string outcome(base::Task<> task) {
    // An exception that ended the task comes out of result() and is returned as its text, so ""
    // means success and a failed comparison shows the message.
    auto handle = base::spawn(queue, std::move(task));
    EXPECT_TRUE(serveUntil(queue, "the task's end", [&] { return handle.done(); }));
    try {
      handle.result();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

  // Destruction runs in reverse order: the capture goes before the queue its wiring points to, and
  // the server goes last.
  std::unique_ptr<testing::TestXServer> server;
  base::VirtualMainQueue queue;
  std::shared_ptr<platform::X11CaptureService> service;
  std::unique_ptr<ScreenCapture> capture;
  std::atomic<int> samples{0};
  std::vector<int> streamErrors;
};

TEST_F(ScreenCaptureOnX11, ADeletedMonitorStopsTheStreamAndRestartsOnceItIsBack) {
  const platform::ShareableDisplay display = tv();
  ASSERT_EQ(outcome(capture->start({ContentFilter::ofDisplay(display)}, {std::nullopt},
                                   VideoQuality{"test", 640, 360, 2'000'000, 30}, false, AudioCodec::aac,
                                   {display.displayID})),
            "");
  // A picture must have arrived before the monitor is deleted, so that the deletion hits a stream
  // known to be live.
  ASSERT_TRUE(serveUntil(queue, "the first picture", [&] { return samples > 0; }));

  xrandr({"--delmonitor", "TV"});
  ASSERT_TRUE(serveUntil(queue, "the stream's error", [&] { return !streamErrors.empty(); }));
  EXPECT_EQ(streamErrors, (std::vector<int>{platform::kCaptureContentGone}));
  EXPECT_EQ(ScreenCapture::reconnectionDisposition(CaptureError::of(platform::kCaptureContentGone)),
            CastFailureDisposition::retry);
  EXPECT_EQ(outcome(capture->restartStreams()), "La capture ne trouve plus un des écrans de la TV.");

  setMonitor();  // the same name, so the same display number
  EXPECT_EQ(outcome(capture->restartStreams()), "");
  // `samples` also counts the pictures from before the deletion, so the restarted stream is proved
  // by growth beyond this value, not by a count above zero.
  const int before = samples;
  EXPECT_TRUE(serveUntil(queue, "a picture of the restarted stream", [&] { return samples > before; }));
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

// Paints a marker that moves on the root window, one step per call.
class MovingMarker {
 public:
  explicit MovingMarker(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~MovingMarker() { xcb_disconnect(c_); }
  void step() {
    // The 80x60 marker stays inside the TV monitor: x is at most 640 + 559 = 1199 and ends at
    // 1279, y is at most 299 and ends at 359. Step 1 puts it at (657, 11).
    const int x = 640 + (step_ * 17) % 560, y = (step_ * 11) % 300;
    // The background cycles through eight greys, so two steps in a row differ over the whole
    // monitor, not just at the marker.
    fill(640, 0, 640, 360, 0x202020 + static_cast<std::uint32_t>(step_ % 8) * 0x080808);
    fill(x, y, 80, 60, 0xE03020);
    step_ += 1;
  }

 private:
  void fill(int x, int y, int width, int height, std::uint32_t pixel) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, screen_->root, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                               static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &rect);
    xcb_free_gc(c_, gc);
    // Waiting for the reply flushes the buffered requests and returns only after the server has
    // handled them, so the rectangle is painted when fill ends. The reply belongs to the caller,
    // hence the free.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  int step_ = 0;
};

// Moving content captured from the X server, encoded by x264 and handed to
// onFrame: the raw stream decodes without an error, with as many frames as
// onFrame saw, the same key flags, and parameter sets before the key frame.
TEST_F(ScreenCaptureOnX11, MovingContentLeavesAsADecodableH264Stream) {
  std::mutex mutex;
  Bytes stream;
  std::vector<bool> keys;
  capture->onFrame = [&](const Bytes& unit, std::int64_t, bool key) {
    std::lock_guard lock(mutex);
    stream.insert(stream.end(), unit.begin(), unit.end());
    keys.push_back(key);
  };
  std::vector<std::string> errors;
  capture->onError = [&](const std::string& message) { errors.push_back(message); };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return keys.size();
  };
  MovingMarker marker(server->display());
  marker.step();
  const platform::ShareableDisplay display = tv();
  ASSERT_EQ(outcome(capture->start({ContentFilter::ofDisplay(display)}, {std::nullopt},
                                   VideoQuality{"test", 640, 360, 2'000'000, 30}, false, AudioCodec::aac,
                                   {display.displayID})),
            "");
  // Each step is painted only after the previous frame came out, so changes are not merged into
  // one picture. The last step may add a frame, so the stream holds at least 30.
  for (std::size_t frame = 1; frame <= 30; ++frame) {
    ASSERT_TRUE(serveUntil(queue, "the next picture", [&] { return count() >= frame; })) << "frame " << frame;
    marker.step();
  }
  ASSERT_EQ(outcome(capture->stop()), "");
  // The callbacks refer to this test's locals, which are gone before TearDown runs, so the capture
  // has to end here. After it, `stream` and `keys` are read without the lock.
  capture.reset();
  EXPECT_EQ(errors, std::vector<std::string>{});

  testing::TempDir temp;
  const std::string path = (temp / "capture.h264").string();
  {
    // The inner scope closes the file, and so flushes it, before ffmpeg reads it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const auto decoded = testing::runProcess({"ffmpeg", "-v", "error", "-xerror", "-i", path, "-f", "null", "-"});
  EXPECT_EQ(decoded.exitCode, 0);
  EXPECT_EQ(decoded.errors, "");
  const auto probe = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                          "frame=key_frame:stream=profile", "-of", "csv=p=0", path});
  ASSERT_EQ(probe.exitCode, 0) << probe.errors;
  // Without section names, frame and stream lines come mixed and are told apart by their start:
  // "1" or "1," is a key frame, "Constrained Baseline" is the profile.
  std::vector<bool> probedKeys;
  std::string profile;
  std::istringstream lines(probe.output);
  for (std::string line; std::getline(lines, line);) {
    // A frame's line is its key flag, sometimes followed by an empty field.
    if (!line.empty() && (line[0] == '0' || line[0] == '1') && (line.size() == 1 || line[1] == ',')) {
      probedKeys.push_back(line[0] == '1');
    } else if (!line.empty()) {
      profile = line;
    }
  }
  EXPECT_EQ(profile, "Constrained Baseline");
  EXPECT_EQ(probedKeys, keys);
  ASSERT_FALSE(keys.empty());
  EXPECT_TRUE(keys[0]);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), true), 1);
  // The stream opens with a start code and the SPS.
  ASSERT_GE(stream.size(), 5u);
  // Behind a four-byte start code, byte 4 is the NAL header, whose low five bits are the type:
  // 0x67 & 0x1F = 7.
  EXPECT_EQ(stream[4] & 0x1F, 7);
}

}  // namespace
}  // namespace pelorin
