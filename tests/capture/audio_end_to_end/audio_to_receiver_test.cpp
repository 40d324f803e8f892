// Encoded sound reaches a Cast receiver as it left the encoder: the
// application's sender carries each packet to the receiver simulator, which
// decrypts it byte for byte, one packet's samples apart in RTP time.
#include <gtest/gtest.h>
#include <time.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cmath>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "base/virtual_main_queue.h"
#include "capture/audio_encoder.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"
#include "sender/native_sender.h"
#include "support/cast_receiver_simulator.h"

namespace pelorin {
namespace {

constexpr char kWebrtc[] = "urn:x-cast:com.google.cast.webrtc";
constexpr char kReceiver[] = "transport-1";
constexpr int kAudioStream = 1;

std::int64_t hostNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts;
};

// Half a second of a 440 Hz tone in 10 ms buffers of 48 kHz float stereo.
std::vector<Packet> encodeTone(AudioCodec codec, std::int64_t anchor) {
  av_log_set_level(AV_LOG_ERROR);
  AudioEncoder encoder(encoder::ffmpegAudioConverters());
  encoder.setCodec(codec);
  std::vector<Packet> packets;
  encoder.onPacket = [&](const std::vector<std::uint8_t>& bytes, std::int64_t pts) { packets.push_back({bytes, pts}); };
  const auto format = audio::AudioFormat::standard(48000, 2);
  for (std::int64_t first = 0; first < 24000; first += 480) {
    audio::PcmBuffer buffer = audio::PcmBuffer::make(format, 480).value();
    buffer.frameLength = 480;
    for (auto& channel : buffer.channels) {
      auto* samples = reinterpret_cast<float*>(channel.data());
      for (int i = 0; i < 480; ++i) samples[i] = 0.5f * std::sin(2 * M_PI * 440 * static_cast<double>(first + i) / 48000);
    }
    encoder.encode(std::move(buffer), anchor + first * 1'000'000 / 48'000);
  }
  return packets;
}

TEST(AudioToReceiver, PacketsArriveByteIdenticalOnePacketApartInRtpTime) {
  struct Case {
    AudioCodec codec;
    std::uint32_t samplesPerPacket;
  };
  for (const Case& c : {Case{AudioCodec::aac, 1024}, Case{AudioCodec::opus, 960}}) {
    SCOPED_TRACE(std::string(rawValue(c.codec)));
    base::VirtualMainQueue queue;
    base::MemoryDefaults defaults;
    testing::CastReceiverSimulator receiver;
    auto sender = NativeSender::create(queue, defaults, nullptr, NativeSender::Environment{});
    bool ready = false;
    sender->onMessage = [&](const std::string&, const std::string&, const std::string& offer) {
      sender->message(kReceiver, kWebrtc, receiver.answerOffer(offer));
    };
    sender->onReady = [&] { ready = true; };
    // Handed over faster than it plays, the whole half second may be in
    // flight before an acknowledgement comes back: a 2 s playout delay allows it.
    sender->start("127.0.0.1", kReceiver, VideoQuality{"hd720", 1280, 720, 4'000'000, 30}, 2000, true, c.codec);
    ASSERT_TRUE(queue.runUntil([&] { return ready; }));

    // Stamped a second back, as captured sound reaches the sender after the
    // fact; the test hands it over faster than it would play.
    const std::vector<Packet> packets = encodeTone(c.codec, hostNow() - 1'000'000);
    ASSERT_GT(packets.size(), 20u);
    for (std::size_t n = 0; n < packets.size(); ++n) {
      sender->audio(packets[n].bytes, packets[n].pts);
      ASSERT_TRUE(receiver.waitForFrames(kAudioStream, n + 1)) << "packet " << n;
    }
    const auto frames = receiver.frames(kAudioStream);
    ASSERT_EQ(frames.size(), packets.size());
    for (std::size_t n = 0; n < frames.size(); ++n) {
      EXPECT_EQ(frames[n].payload, packets[n].bytes) << "packet " << n;
      if (n > 0) {
        EXPECT_EQ(frames[n].rtpTimestamp - frames[n - 1].rtpTimestamp, c.samplesPerPacket) << "packet " << n;
      }
    }
    sender->teardown();
  }
}

}  // namespace
}  // namespace pelorin
