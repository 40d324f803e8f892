// A Wayland desktop's screen, or one window of it, reaches a Cast receiver:
// the portal's stream of a headless GNOME desktop (a client painting four
// known quadrants), the capture's frame path, x264, the application's sender
// and the receiver simulator; the access units it received, decoded by
// FFmpeg, show the quadrants.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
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
using testing::WaylandDesktop;

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr char kReceiver[] = "transport-1";
constexpr int kVideoStream = 0;
constexpr int kWidth = 640, kHeight = 360;

struct Probe {
  int x, y;
  unsigned rgb;
};

// What the receiver showed: ffprobe's summary and the last picture, RGB.
struct Shown {
  std::string probe;
  std::vector<unsigned char> rgb;

  const unsigned char* at(int x, int y) const { return rgb.data() + (std::size_t(y) * kWidth + x) * 3; }
  void expect(const Probe& p) const {
    SCOPED_TRACE(::testing::Message() << "at " << p.x << "," << p.y);
    const unsigned char* px = at(p.x, p.y);
    EXPECT_NEAR(px[0], int(p.rgb >> 16), 12);
    EXPECT_NEAR(px[1], int((p.rgb >> 8) & 0xFF), 12);
    EXPECT_NEAR(px[2], int(p.rgb & 0xFF), 12);
  }
};

// Casts `filter` through the program's capture to a receiver simulator until
// ten pictures went out (each a repaint of `client`), and decodes them.
// `whileStarting` runs beside the start (the user in the system's dialog).
void castToReceiver(platform::PortalCaptureService& service, const platform::ContentFilter& filter,
                    std::vector<std::uint32_t> displayIDs, testing::BackgroundProcess& client, Shown& shown,
                    const std::function<void()>& whileStarting = {}) {
  const VideoQuality quality{"test", kWidth, kHeight, 2'000'000, 30};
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

  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = std::shared_ptr<platform::CaptureService>(&service, [](platform::CaptureService*) {});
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

  std::future<void> user;
  if (whileStarting) user = std::async(std::launch::async, whileStarting);
  auto started =
      base::spawn(queue, capture->start({filter}, {std::nullopt}, quality, false, AudioCodec::aac, std::move(displayIDs)));
  ASSERT_TRUE(queue.runUntil([&] { return started.done(); }, 180s));
  if (user.valid()) user.get();
  started.result();
  // Each repaint of the client (same quadrants) is a new picture.
  for (std::size_t frame = 1; frame <= 10; ++frame) {
    kill(client.pid(), SIGUSR1);
    ASSERT_TRUE(queue.runUntil([&] { return count() >= frame; }, 30s)) << frame;
  }
  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  capture.reset();
  EXPECT_EQ(errors, std::vector<std::string>{});
  ASSERT_TRUE(queue.runUntil([&] { return receiver.frames(kVideoStream).size() >= count(); }));
  sender->teardown();

  testing::TempDir temp;
  const std::string stream = (temp / "tv.h264").string(), decoded = (temp / "tv.rgb").string();
  {
    std::ofstream out(stream, std::ios::binary);
    for (const auto& frame : receiver.frames(kVideoStream)) {
      out.write(reinterpret_cast<const char*>(frame.payload.data()), std::streamsize(frame.payload.size()));
    }
  }
  const auto probe = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream=codec_name,width,height", "-of", "default=nw=1", stream});
  ASSERT_EQ(probe.exitCode, 0) << probe.errors;
  shown.probe = probe.output;
  const auto converted =
      testing::runProcess({"ffmpeg", "-v", "error", "-i", stream, "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", decoded});
  ASSERT_EQ(converted.exitCode, 0) << converted.errors;
  const auto rgb = testing::fileContents<std::vector<unsigned char>>(decoded);
  constexpr std::size_t kPicture = std::size_t(kWidth) * kHeight * 3;
  ASSERT_GE(rgb.size(), kPicture);
  shown.rgb.assign(rgb.end() - kPicture, rgb.end());
}

void expectH264OfTheQuality(const Shown& shown) {
  EXPECT_NE(shown.probe.find("codec_name=h264"), std::string::npos) << shown.probe;
  EXPECT_NE(shown.probe.find("width=640"), std::string::npos) << shown.probe;
  EXPECT_NE(shown.probe.find("height=360"), std::string::npos) << shown.probe;
}

TEST(ScreenToReceiverWayland, TheDesktopsColoursArriveDecodable) {
  std::string whyNot;
  auto desktop = WaylandDesktop::start(whyNot);
  ASSERT_TRUE(desktop) << whyNot;
  const std::string token = desktop->seedMonitorConsent();
  ASSERT_FALSE(token.empty());
  auto client = desktop->showColour(0, true);

  auto consent = std::make_shared<platform::MemoryConsentStore>();
  platform::PortalCaptureService service(platform::PortalCaptureService::Options{
      .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent,
      .choiceLimit = 15s});
  const auto display = std::get<platform::ShareableContent>(service.readContent()).displays.at(0);
  const auto filter = platform::ContentFilter::ofDisplay(display);
  consent->remember(platform::PortalCaptureService::consentKey(filter), token);

  Shown shown;
  ASSERT_NO_FATAL_FAILURE(castToReceiver(service, filter, {display.displayID}, *client, shown));
  expectH264OfTheQuality(shown);
  for (const Probe& p : {Probe{160, 90, 0xFF0000}, Probe{480, 90, 0x00FF00}, Probe{160, 270, 0x0000FF},
                         Probe{480, 270, 0xFFFFFF}}) {
    shown.expect(p);
  }
}

// One window of the GNOME Shell's desktop (480 × 360, among the top bar and
// the background): the first cast asks in the system's dialog, where the
// user shares the window; the second asks nothing. Both show the window
// alone, letterboxed to the TV's 16:9, never the whole output.
TEST(WindowToReceiverWayland, TheChosenWindowArrivesAloneAndTheChoiceIsKept) {
  std::string whyNot;
  auto desktop = WaylandDesktop::start(whyNot, 1280, 720, WaylandDesktop::Compositor::gnomeShell);
  ASSERT_TRUE(desktop) << whyNot;
  auto client = desktop->showWindow(480, 360);
  ASSERT_TRUE(client->running());
  ASSERT_TRUE(desktop->waitForClient(*client, "FOCUS IN", 60s));

  auto consent = std::make_shared<platform::MemoryConsentStore>();
  platform::PortalCaptureService service(platform::PortalCaptureService::Options{
      .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent,
      .choiceLimit = 150s});
  const auto windows = std::get<platform::ShareableContent>(service.readContent()).windows;
  ASSERT_EQ(windows.size(), 1u);
  const auto filter = platform::ContentFilter::ofWindow(windows[0]);

  // 480 × 360 fitted into 640 × 360: the window from x = 80 to 560, black
  // bars beside it; a whole output would show the background or the top bar
  // there, and the window smaller and elsewhere.
  const Probe window[] = {{200, 90, 0xFF0000},  {440, 90, 0x00FF00},  {200, 270, 0x0000FF}, {440, 270, 0xFFFFFF},
                          {88, 8, 0xFF0000},    {552, 352, 0xFFFFFF}, {72, 180, 0x000000},  {568, 180, 0x000000},
                          {8, 8, 0x000000},     {632, 352, 0x000000}};
  const auto expectTheWindowAlone = [&](const Shown& shown) {
    expectH264OfTheQuality(shown);
    for (const Probe& p : window) shown.expect(p);
    int background = 0;
    for (std::size_t i = 0; i + 2 < shown.rgb.size(); i += 3) {
      const unsigned rgb = WaylandDesktop::kShellBackground;
      background += std::abs(shown.rgb[i] - int(rgb >> 16)) <= 12 &&
                    std::abs(shown.rgb[i + 1] - int((rgb >> 8) & 0xFF)) <= 12 &&
                    std::abs(shown.rgb[i + 2] - int(rgb & 0xFF)) <= 12;
    }
    EXPECT_EQ(background, 0);
  };

  bool shared = false;
  Shown first;
  ASSERT_NO_FATAL_FAILURE(castToReceiver(service, filter, {}, *client, first,
                                         [&] { shared = desktop->shareTheOnlyWindow(*client, 150s); }));
  EXPECT_TRUE(shared);
  expectTheWindowAlone(first);
  EXPECT_EQ(desktop->clientSaid(*client, "FOCUS OUT"), 1);
  EXPECT_FALSE(consent->token(platform::PortalCaptureService::consentKey(filter)).empty());

  // Again, with the choice the portal kept: no dialog takes the keyboard.
  Shown second;
  ASSERT_NO_FATAL_FAILURE(castToReceiver(service, filter, {}, *client, second));
  expectTheWindowAlone(second);
  EXPECT_EQ(desktop->clientSaid(*client, "FOCUS OUT"), 1);
}

}  // namespace
}  // namespace pelorin
