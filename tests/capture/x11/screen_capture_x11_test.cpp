// ScreenCapture on a real X server: a monitor deleted under a live capture,
// restarts while it is missing and once it is back under its name.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/process.h"
#include "support/x_server.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::ContentFilter;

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
    wiring.onSample = [this](std::optional<std::size_t>, const platform::CaptureSample&) { samples += 1; };
    capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
    capture->onStreamError = [this](const CaptureError& error) { streamErrors.push_back(error.code); };
  }
  void TearDown() override {
    if (capture) {
      auto stopped = base::spawn(queue, capture->stop());
      queue.runUntil([&] { return stopped.done(); });
    }
  }

  void xrandr(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"xrandr", "-d", server->display()});
    auto result = testing::runProcess(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  }
  void setMonitor() { xrandr({"--setmonitor", "TV", "640/169x360/95+640+0", "none"}); }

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
    auto handle = base::spawn(queue, std::move(task));
    EXPECT_TRUE(queue.runUntil([&] { return handle.done(); }));
    try {
      handle.result();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "";
  }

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
  ASSERT_TRUE(queue.runUntil([&] { return samples > 0; }));

  xrandr({"--delmonitor", "TV"});
  ASSERT_TRUE(queue.runUntil([&] { return !streamErrors.empty(); }));
  EXPECT_EQ(streamErrors, (std::vector<int>{platform::kCaptureContentGone}));
  EXPECT_EQ(ScreenCapture::reconnectionDisposition(CaptureError::of(platform::kCaptureContentGone)),
            CastFailureDisposition::retry);
  EXPECT_EQ(outcome(capture->restartStreams()), "La capture ne trouve plus un des écrans de la TV.");

  setMonitor();  // the same name, so the same display number
  EXPECT_EQ(outcome(capture->restartStreams()), "");
  const int before = samples;
  EXPECT_TRUE(queue.runUntil([&] { return samples > before; }));
}

}  // namespace
}  // namespace pelorin
