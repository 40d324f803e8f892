// The screen reaches a Cast receiver as the encoder made it: the capture of a
// test X server, x264, onFrame handing each access unit to the application's
// sender, the receiver simulator decrypting it. The sender's telemetry
// carries the capture's figures and the encoder's rate-control mode.
#include <gtest/gtest.h>

#include <mutex>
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
#include "support/x_noise.h"
#include "support/x_server.h"

namespace pelorin {
namespace {

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr char kReceiver[] = "transport-1";
constexpr int kVideoStream = 0;

// One access unit as onFrame handed it over. `pts` counts microseconds, which is what the RTP
// check at the end relies on.
struct Sent {
  Bytes unit;
  std::int64_t pts;
  bool key;
};

TEST(VideoToReceiver, FramesArriveByteIdenticalAndTheTelemetryCarriesTheCaptureFigures) {
  auto server = testing::TestXServer::xvfb(640, 360);
  ASSERT_TRUE(server->running()) << server->failure();
  testing::XNoisePainter painter(server->display(), 640, 360);
  painter.step();
  // The last figure, 30 frames per second, is expected back in the telemetry as
  // `captureFrameRateCap`.
  const VideoQuality quality{"test", 640, 360, 2'000'000, 30};

  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  testing::CastReceiverSimulator receiver;
  auto sender = NativeSender::create(queue, defaults, nullptr, NativeSender::Environment{});
  bool ready = false;
  std::vector<SenderTelemetry> telemetry;
  // The simulator's answer goes straight back into the sender as if it had come from the
  // receiver's transport, so the offer and answer complete with no Cast device. The wait for
  // `ready` depends on this exchange.
  sender->onMessage = [&](const std::string&, const std::string&, const std::string& offer) {
    sender->message(kReceiver, kWebrtc, receiver.answerOffer(offer));
  };
  sender->onReady = [&] { ready = true; };
  sender->onTelemetry = [&](const SenderTelemetry& record) { telemetry.push_back(record); };
  sender->start("127.0.0.1", kReceiver, quality, std::nullopt, false, AudioCodec::opus);
  ASSERT_TRUE(queue.runUntil([&] { return ready; }));

  auto service = std::make_shared<platform::X11CaptureService>(server->display());
  // `std::get` throws if the service returned something other than content, and `at(0)` throws if
  // there is no display, so the test ends here rather than capturing nothing.
  const auto display = std::get<platform::ShareableContent>(service->readContent(false)).displays.at(0);
  ScreenCapture::Wiring wiring;
  wiring.mainQueue = &queue;
  wiring.service = service;
  wiring.encoderFactory = testing::patientEncoders();
  wiring.uptime = [] { return std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()); };
  auto capture = std::make_unique<ScreenCapture>(wiring, std::map<std::string, std::string>{});
  // Wired as the session model wires them.
  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<CapturePipelineStats> reports;
  capture->onCanEncode = NativeSender::admission(sender);
  capture->onEncoderPrepared = [&](bool lowLatency) { sender->setEncoder(lowLatency); };
  // The unit is recorded before the sender sees it, so the receiver cannot hold a frame that
  // `sent` lacks. The inner braces release the mutex before the call into the sender, which then
  // runs without the test's lock held.
  capture->onFrame = [&](const Bytes& unit, std::int64_t pts, bool key) {
    {
      std::lock_guard lock(mutex);
      sent.push_back({unit, pts, key});
    }
    sender->frame(unit, pts, key);
  };
  // The order is the same as for frames: by the time telemetry can carry a set of figures,
  // `reports` already holds them, which the search further down needs.
  capture->onPipelineStats = [&](const CapturePipelineStats& stats) {
    {
      std::lock_guard lock(mutex);
      reports.push_back(stats);
    }
    sender->captureStats(stats);
  };
  std::vector<std::string> errors;
  capture->onError = [&](const std::string& message) { errors.push_back(message); };
  // Takes the lock because the test polls the size while onFrame may be appending from the
  // capture's side.
  auto count = [&] {
    std::lock_guard lock(mutex);
    return sent.size();
  };

  auto started = base::spawn(queue, capture->start({platform::ContentFilter::ofDisplay(display)}, {std::nullopt},
                                                   quality, false, AudioCodec::aac, {display.displayID}));
  ASSERT_TRUE(queue.runUntil([&] { return started.done(); }));
  started.result();
  // About three seconds of moving frames: at least two one-second windows.
  for (std::size_t frame = 1; frame <= 90; ++frame) {
    ASSERT_TRUE(queue.runUntil([&] { return count() >= frame; })) << frame;
    painter.step();
  }
  // The capture is stopped and destroyed before anything is compared. The reads of `sent` and
  // `reports` below take no lock and rely on no further callback arriving.
  auto stopped = base::spawn(queue, capture->stop());
  ASSERT_TRUE(queue.runUntil([&] { return stopped.done(); }));
  capture.reset();
  EXPECT_EQ(errors, std::vector<std::string>{});

  // All three figures are optional and are filled in only once the capture has reported. The
  // checks after the wait dereference `encoderLowLatency`, so its presence has to be established
  // first.
  const auto carriesCapture = [](const SenderTelemetry& record) {
    return record.captureDeliveryP50Milliseconds && record.encoderP50Milliseconds && record.encoderLowLatency;
  };
  // Two things are still on their way after the stop: the last frames to the receiver, and a
  // telemetry record with the capture's figures. Comparing before both have arrived would fail on
  // timing alone.
  ASSERT_TRUE(queue.runUntil([&] {
    return !telemetry.empty() && carriesCapture(telemetry.back()) && receiver.frames(kVideoStream).size() >= count();
  }));
  const SenderTelemetry& last = telemetry.back();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(*last.encoderLowLatency, 1);
  EXPECT_EQ(last.captureFrameRateCap, 30);
  EXPECT_TRUE(last.captureDeliveryP95Milliseconds);
  EXPECT_TRUE(last.encoderP95Milliseconds);
  // The figures the capture gave are the ones the sender reports.
  bool reported = false;
  for (const CapturePipelineStats& stats : reports) {
    // Both medians must match within the same report. One median from one window and the other
    // from a second window does not count.
    reported |= stats.captureDeliveryP50 == last.captureDeliveryP50Milliseconds &&
                stats.encoderP50 == last.encoderP50Milliseconds;
  }
  EXPECT_TRUE(reported);

  const auto frames = receiver.frames(kVideoStream);
  // A fatal check, because the loop below indexes `sent` by the receiver's frame count.
  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t n = 0; n < frames.size(); ++n) {
    EXPECT_EQ(frames[n].payload, sent[n].unit) << "frame " << n;
    EXPECT_EQ(frames[n].keyFrame, sent[n].key) << "frame " << n;
    // 90 kHz RTP time follows the presentation times.
    const std::int64_t ticks = (sent[n].pts - sent[0].pts) * 90 / 1000;
    // A step of 33,333 µs gives 33,333 × 90 / 1000 = 2,999 ticks after truncation, hence the
    // tolerance of one tick. The subtraction is cut to 32 bits so that a timestamp wrapping past
    // its top between two frames still gives the right distance.
    EXPECT_NEAR(double(std::uint32_t(frames[n].rtpTimestamp - frames[0].rtpTimestamp)), double(ticks), 1.0)
        << "frame " << n;
  }
  // A decoder can start only from a key frame, so the first unit has to be one.
  EXPECT_TRUE(sent.at(0).key);
  sender->teardown();
}

}  // namespace
}  // namespace pelorin
