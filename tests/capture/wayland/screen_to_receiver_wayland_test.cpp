// A Wayland desktop's screen reaches a Cast receiver: the portal's stream of
// a headless GNOME desktop (a client painting four known quadrants), the
// capture's frame path, x264, the application's sender and the receiver
// simulator; the access units it received, decoded by FFmpeg, show the
// quadrants.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/defaults.h"
#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/patient_encoder.h"
#include "capture/screen_capture.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "sender/native_sender.h"
#include "support/avahi_daemon.h"
#include "support/cast_receiver_simulator.h"
#include "support/file_contents.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wayland_desktop.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr char kReceiver[] = "transport-1";
constexpr int kVideoStream = 0;

TEST(ScreenToReceiverWayland, TheDesktopsColoursArriveDecodable) {
  std::string whyNot;
  auto desktop = testing::WaylandDesktop::start(whyNot);
  ASSERT_TRUE(desktop) << whyNot;
  const std::string token = desktop->seedMonitorConsent();
  ASSERT_FALSE(token.empty());
  auto client = desktop->showColour(0, true);
  const VideoQuality quality{"test", 640, 360, 2'000'000, 30};

  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  testing::CastReceiverSimulator receiver;
  auto sender = NativeSender::create(queue, defaults, nullptr, NativeSender::Environment{});
  bool ready = false;
  sender->onMessage = [&](const std::string&, const std::string&, const std::string& offer) {
    sender->message(kReceiver, kWebrtc, receiver.answerOffer(offer));
  };
  sender->onReady = [&] { ready = true; };
  sender->start("127.0.0.1", kReceiver, quality, std::nullopt, false, AudioCodec::opus);
  ASSERT_TRUE(queue.runUntil([&] { return ready; }));

  auto consent = std::make_shared<platform::MemoryConsentStore>();
  auto service = std::make_shared<platform::PortalCaptureService>(platform::PortalCaptureService::Options{
      .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent,
      .choiceLimit = 15s});
  const auto display = std::get<platform::ShareableContent>(service->readContent()).displays.at(0);
  const auto filter = platform::ContentFilter::ofDisplay(display);
  consent->remember(platform::PortalCaptureService::consentKey(filter), token);

  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = service;
  wiring.encoderFactory = testing::patientEncoders();
  wiring.uptime = [] { return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()); };
  auto capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
  std::mutex mutex;
  std::size_t sent = 0;
  capture->onCanEncode = NativeSender::admission(sender);
  capture->onEncoderPrepared = [&](bool lowLatency) { sender->setEncoder(lowLatency); };
  capture->onFrame = [&](const Bytes& unit, std::int64_t pts, bool key) {
    {
      std::lock_guard lock(mutex);
      ++sent;
    }
    sender->frame(unit, pts, key);
  };
  std::vector<std::string> errors;
  capture->onError = [&](const std::string& message) { errors.push_back(message); };
  auto count = [&] {
    std::lock_guard lock(mutex);
    return sent;
  };

  auto started = base::spawn(queue, capture->start({filter}, {std::nullopt}, quality, false, AudioCodec::aac,
                                                   {display.displayID}));
  ASSERT_TRUE(queue.runUntil([&] { return started.done(); }, 60s));
  started.result();
  // Each repaint of the client (same quadrants) is a new picture.
  for (std::size_t frame = 1; frame <= 10; ++frame) {
    kill(client->pid(), SIGUSR1);
    ASSERT_TRUE(queue.runUntil([&] { return count() >= frame; }, 30s)) << frame;
  }
  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  capture.reset();
  EXPECT_EQ(errors, std::vector<std::string>{});
  ASSERT_TRUE(queue.runUntil([&] { return receiver.frames(kVideoStream).size() >= count(); }));
  sender->teardown();

  testing::TempDir temp;
  const std::string stream = (temp / "tv.h264").string(), shown = (temp / "tv.rgb").string();
  {
    std::ofstream out(stream, std::ios::binary);
    for (const auto& frame : receiver.frames(kVideoStream)) {
      out.write(reinterpret_cast<const char*>(frame.payload.data()), std::streamsize(frame.payload.size()));
    }
  }
  const auto probe = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name,width,height", "-of", "default=nw=1", stream});
  ASSERT_EQ(probe.exitCode, 0) << probe.errors;
  EXPECT_NE(probe.output.find("codec_name=h264"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("width=640"), std::string::npos) << probe.output;
  EXPECT_NE(probe.output.find("height=360"), std::string::npos) << probe.output;
  const auto decoded =
      testing::runProcess({"ffmpeg", "-v", "error", "-i", stream, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", shown});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.errors;
  const auto rgb = testing::fileContents<std::vector<unsigned char>>(shown);
  constexpr std::size_t kPicture = 640 * 360 * 3;
  ASSERT_GE(rgb.size(), kPicture);
  const unsigned char* last = rgb.data() + rgb.size() - kPicture;
  struct Probe {
    int x, y, r, g, b;
  };
  for (const Probe& p : {Probe{160, 90, 255, 0, 0}, Probe{480, 90, 0, 255, 0}, Probe{160, 270, 0, 0, 255},
                         Probe{480, 270, 255, 255, 255}}) {
    const unsigned char* px = last + (std::size_t(p.y) * 640 + p.x) * 3;
    SCOPED_TRACE(::testing::Message() << "at " << p.x << "," << p.y);
    EXPECT_NEAR(px[0], p.r, 12);
    EXPECT_NEAR(px[1], p.g, 12);
    EXPECT_NEAR(px[2], p.b, 12);
  }
}

}  // namespace
}  // namespace pelorin
