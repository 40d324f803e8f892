// The capture with real peers: a still screen on Xvfb captured through X11,
// encoded by x264 and carried by the application's sender to the receiver
// simulator, whose picture-loss indication brings a fresh IDR picture of the
// screen; live frame-rate and bit-rate changes on real streams and encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/defaults.h"
#include "base/task.h"
#include "base/virtual_main_queue.h"
#include "capture/screen_capture.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "capture/patient_encoder.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "sender/native_sender.h"
#include "support/cast_receiver_simulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_painter.h"
#include "support/x_server.h"

// libx265 keeps some frame-encoder buffers until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::ContentFilter;

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr char kTransport[] = "transport-1";
constexpr int kVideoStream = 0;
constexpr int kTvX = 640, kTvWidth = 640, kTvHeight = 360;

std::uint64_t monotonicNow() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// The limited-range BT.709 luma of an sRGB colour, as the capture converts it.
double lumaOf(std::uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  return 16.0 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A ScreenCapture of the "TV" monitor of an Xvfb, on x264.
class CaptureWithRealPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    server = testing::TestXServer::xvfb(1280, 720);
    ASSERT_TRUE(server->running()) << server->failure();
    auto made = testing::runProcess(
        {"xrandr", "-d", server->display(), "--setmonitor", "TV", "640/169x360/95+640+0", "none"});
    ASSERT_EQ(made.exitCode, 0) << made.errors;
    painter = std::make_unique<testing::XPainter>(server->display());
    ASSERT_TRUE(painter->ok());
    service = std::make_shared<platform::X11CaptureService>(server->display());
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.service = service;
    wiring.encoderFactory = testing::patientEncoders();
    wiring.uptime = monotonicNow;
    wiring.onSample = [this](std::optional<std::size_t>, const platform::CaptureSample& sample) {
      std::lock_guard lock(mutex);
      sampleTimes.push_back(sample.presentationTime.rescaled(base::MediaTime::kNanoseconds).value);
    };
    capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
    capture->onError = [this](const std::string& message) { errors.push_back(message); };
  }
  void TearDown() override {
    if (capture) {
      auto stopped = base::spawn(queue, capture->stop());
      queue.runUntil([&] { return stopped.done(); });
      capture.reset();
    }
  }

  platform::ShareableDisplay tv() {
    auto content = std::get<platform::ShareableContent>(service->readContent(false));
    for (const auto& display : content.displays) {
      if (display.frame == platform::CaptureRect{kTvX, 0, kTvWidth, kTvHeight}) return display;
    }
    ADD_FAILURE() << "no TV monitor";
    return {};
  }
  void start(std::int64_t frameRate) {
    const platform::ShareableDisplay display = tv();
    auto started = base::spawn(queue, capture->start({ContentFilter::ofDisplay(display)}, {std::nullopt},
                                                     VideoQuality{"test", kTvWidth, kTvHeight, 2'000'000, frameRate},
                                                     false, AudioCodec::aac, {display.displayID}));
    ASSERT_TRUE(queue.runUntil([&] { return started.done(); }));
    ASSERT_NO_THROW(started.result());
  }
  std::vector<std::int64_t> samples() {
    std::lock_guard lock(mutex);
    return sampleTimes;
  }

  std::unique_ptr<testing::TestXServer> server;
  std::unique_ptr<testing::XPainter> painter;
  base::VirtualMainQueue queue;
  std::shared_ptr<platform::X11CaptureService> service;
  std::unique_ptr<ScreenCapture> capture;
  std::vector<std::string> errors;
  std::mutex mutex;
  std::vector<std::int64_t> sampleTimes;
};

TEST_F(CaptureWithRealPeers, APictureLossIndicationBringsAnIdrOfTheStillScreen) {
  constexpr std::uint32_t kLeft = 0x3060C0, kRight = 0xE0E020;
  painter->fill(kTvX, 0, kTvWidth / 2, kTvHeight, kLeft);
  painter->fill(kTvX + kTvWidth / 2, 0, kTvWidth / 2, kTvHeight, kRight);

  base::MemoryDefaults defaults;
  testing::CastReceiverSimulator receiver;
  auto sender = NativeSender::create(queue, defaults, nullptr, NativeSender::Environment{});
  bool ready = false;
  // Wired as the session model wires them; the key-frame request comes on
  // the sender's thread.
  // The first request after the loss report: a busy machine may see the
  // sender ask again before the key frame is acknowledged, and that later
  // ask says nothing of when the picture was re-sent.
  std::atomic<bool> lossReported{false};
  std::atomic<std::uint64_t> askedAt{0};
  std::atomic<std::uint64_t> keyAt{0};
  sender->onMessage = [&](const std::string&, const std::string&, const std::string& offer) {
    sender->message(kTransport, kWebrtc, receiver.answerOffer(offer, {.selectAudio = false}));
  };
  sender->onReady = [&] { ready = true; };
  sender->onKeyframe = [&] {
    std::uint64_t none = 0;
    if (lossReported) askedAt.compare_exchange_strong(none, monotonicNow());
    capture->requestKeyFrame();
  };
  capture->onCanEncode = NativeSender::admission(sender);
  std::atomic<int> keys{0};
  capture->onFrame = [&](const Bytes& unit, std::int64_t pts, bool key) {
    if (key && ++keys == 2) keyAt = monotonicNow();
    sender->frame(unit, pts, key);
  };
  sender->start("127.0.0.1", kTransport, VideoQuality{"test", kTvWidth, kTvHeight, 2'000'000, 30}, 400, false,
                AudioCodec::opus);
  ASSERT_TRUE(queue.runUntil([&] { return ready; }));

  ASSERT_NO_FATAL_FAILURE(start(30));
  ASSERT_TRUE(receiver.waitForFrames(kVideoStream, 1));
  // The receiver's feedback acknowledges the first key frame before it
  // reports the loss (a loss reported before that is already being answered).
  const std::size_t sent = receiver.datagramsSent();
  ASSERT_TRUE(queue.runUntil([&] { return receiver.datagramsSent() >= sent + 2; }));
  lossReported = true;
  receiver.sendPictureLossIndication();
  ASSERT_TRUE(receiver.waitForFrames(kVideoStream, 2));

  const auto frames = receiver.frames(kVideoStream);
  ASSERT_EQ(frames.size(), 2u) << "a still screen sends nothing else";
  const auto& idr = frames[1];
  EXPECT_TRUE(idr.keyFrame);
  ASSERT_NE(askedAt.load(), 0u);
  // Re-sent after the request: on a still screen no newer picture can come,
  // so it does not wait a frame duration from the request.
  EXPECT_GT(keyAt.load(), askedAt.load());
  // Its time stamp is later than the first picture's.
  EXPECT_GT(static_cast<std::int32_t>(idr.rtpTimestamp - frames[0].rtpTimestamp), 0);

  // The IDR alone decodes to the screen.
  testing::TempDir dir;
  writeFile(dir / "idr.h264", idr.payload);
  const auto decoded = testing::runProcess({"ffmpeg", "-v", "error", "-f", "h264", "-i", (dir / "idr.h264").string(),
                                            "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                            (dir / "idr.yuv").string()});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.errors;
  std::ifstream in(dir / "idr.yuv", std::ios::binary);
  const std::vector<std::uint8_t> luma{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_EQ(luma.size(), static_cast<std::size_t>(kTvWidth * kTvHeight * 3 / 2));
  auto meanOf = [&](int x0, int y0) {
    double sum = 0;
    for (int y = y0; y < y0 + 64; ++y) {
      for (int x = x0; x < x0 + 64; ++x) sum += luma[static_cast<std::size_t>(y * kTvWidth + x)];
    }
    return sum / (64 * 64);
  };
  EXPECT_NEAR(meanOf(100, 100), lumaOf(kLeft), 4);
  EXPECT_NEAR(meanOf(450, 100), lumaOf(kRight), 4);
  EXPECT_TRUE(errors.empty());

  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  capture.reset();  // its callbacks use what this test owns
  sender->teardown();
}

TEST_F(CaptureWithRealPeers, AFrameRateLoweredTo10KeepsPictures100MsApart) {
  std::atomic<bool> painting{true};
  std::thread mover([&] {
    testing::XPainter own(server->display());
    for (std::uint32_t step = 0; painting; ++step) {
      own.fill(kTvX + static_cast<int>(step * 7 % 600), 100, 40, 40, 0x102030 + step * 0x010305);
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_NO_FATAL_FAILURE(start(30));
  ASSERT_TRUE(queue.runUntil([&] { return samples().size() >= 5; }));
  capture->setFrameRate(10);
  // The picture in the making when the rate changed may still come early.
  const std::size_t changed = samples().size() + 1;
  ASSERT_TRUE(queue.runUntil([&] { return samples().size() >= changed + 10; }));
  painting = false;
  mover.join();
  const auto times = samples();
  for (std::size_t i = changed + 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 100'000'000) << "picture " << i;
  }
  EXPECT_EQ(capture->submissionsForTesting().frameRateCap, 10);
}

// Noise that jumps far beyond any motion search every frame: more than any
// of these rates carries.
class MovingNoise {
 public:
  MovingNoise(int width, int height)
      : width_(width), height_(height), noise_(static_cast<std::size_t>(2 * width * height)) {
    std::uint32_t seed = 12345;
    for (auto& value : noise_) {
      seed = seed * 1103515245u + 12345u;
      value = static_cast<std::uint8_t>(16 + (seed >> 16) % 220);
    }
  }
  std::shared_ptr<const video::Picture> frame(int index) const {
    std::shared_ptr<video::Picture> picture = video::Picture::make(width_, height_);
    for (int y = 0; y < height_; ++y) {
      std::memcpy(picture->plane(0) + static_cast<std::size_t>(y) * picture->stride(0),
                  noise_.data() + offset(index) + static_cast<std::size_t>(y * width_), static_cast<std::size_t>(width_));
    }
    for (int y = 0; y < height_ / 2; ++y) {
      std::memset(picture->plane(1) + static_cast<std::size_t>(y) * picture->stride(1),
                  100 + (y + index) % 56, static_cast<std::size_t>(width_));
    }
    return picture;
  }

 private:
  std::size_t offset(int index) const {
    return static_cast<std::size_t>(index) * 104'729 % static_cast<std::size_t>(width_ * height_);
  }
  int width_, height_;
  std::vector<std::uint8_t> noise_;
};

TEST(LiveBitRate, X264FollowsALowerRateWithoutAKeyFrameAndX265KeepsItsOwn) {
  struct Case {
    const char* name;
    int width, height;
    bool lowered;
  };
  // Above 1920×1080 pixels the capture takes HEVC, whose rate stays. One
  // slice for x264: its one-frame buffer holds the rate closest there.
  for (const Case& c : {Case{"H.264", 640, 360, true}, Case{"HEVC", 2048, 1152, false}}) {
    SCOPED_TRACE(c.name);
    base::VirtualMainQueue queue;
    ScreenCapture::Wiring wiring;
    wiring.mainQueue = &queue;
    wiring.encoderFactory = testing::patientEncoders();
    wiring.uptime = monotonicNow;
    ScreenCapture capture(wiring, {});
    std::mutex mutex;
    std::vector<Bytes> units;
    capture.onFrame = [&](const Bytes& unit, std::int64_t, bool) {
      std::lock_guard lock(mutex);
      units.push_back(unit);
    };
    std::vector<std::string> errors;
    capture.onError = [&](const std::string& message) { errors.push_back(message); };
    // Both encoders hold a steady rate on this noise within half a second:
    // one second at each rate tells them apart, and x265 is slow on noise.
    constexpr int kFps = 30, kBefore = 30, kAfter = 30;
    capture.prepareEncoder({"test", c.width, c.height, 8'000'000, kFps});
    auto count = [&] {
      std::lock_guard lock(mutex);
      return units.size();
    };
    const MovingNoise noise(c.width, c.height);
    for (int i = 0; i < kBefore + kAfter; ++i) {
      if (i == kBefore) capture.setAverageBitRate(2'000'000);
      capture.encode(noise.frame(i), base::MediaTime::make(i, kFps));
      ASSERT_TRUE(queue.runUntil([&] { return count() > static_cast<std::size_t>(i); })) << "frame " << i;
    }
    EXPECT_EQ(errors, std::vector<std::string>{});

    testing::TempDir dir;
    std::vector<std::uint8_t> stream;
    for (const Bytes& unit : units) stream.insert(stream.end(), unit.begin(), unit.end());
    writeFile(dir / "live", stream);
    const auto probe = testing::runProcess({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                            "packet=size,flags", "-of", "csv=p=0", (dir / "live").string()});
    ASSERT_EQ(probe.exitCode, 0) << probe.errors;
    std::vector<std::pair<std::int64_t, bool>> packets;  // size, key
    std::istringstream lines(probe.output);
    for (std::string line; std::getline(lines, line);) {
      const auto comma = line.find(',');
      if (comma == std::string::npos) continue;
      packets.emplace_back(std::stoll(line.substr(0, comma)), line[comma + 1] == 'K');
    }
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kBefore + kAfter));
    EXPECT_TRUE(packets[0].second);
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_FALSE(packets[i].second) << "packet " << i;
    auto rate = [&](int from, int to) {
      std::int64_t bytes = 0;
      for (int i = from; i < to; ++i) bytes += packets[static_cast<std::size_t>(i)].first;
      return static_cast<double>(bytes) * 8 * kFps / (to - from);
    };
    const double before = rate(kBefore / 2, kBefore);
    EXPECT_NEAR(before, 8'000'000, 1'600'000);
    // The next second: the new rate, or for HEVC the rate it had.
    const double expected = c.lowered ? 2'000'000 : before;
    EXPECT_NEAR(rate(kBefore, kBefore + kAfter), expected, 0.2 * expected);
  }
}

}  // namespace
}  // namespace pelorin
