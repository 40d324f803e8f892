// A tone played by another program on a private PulseAudio reaches the
// capture's audio encoder, through the tap or through the first capture
// stream, and leaves as AAC that FFmpeg decodes.
#include <algorithm>

#include "../capture_fixture.h"
#include "capture/audio_encoder.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"
#include "pulse_fixture.h"
#include "support/sound_files.h"
#include "support/x_painter.h"
#include "support/x_server.h"

namespace pelorin::testing {
namespace {

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts;
};

// The loudest decoded sample in dB, as volumedetect reports it.
std::optional<double> maxVolume(const std::filesystem::path& path) {
  auto result = runProcess({"ffmpeg", "-hide_banner", "-nostats", "-i", path.string(), "-af", "volumedetect", "-f",
                            "null", "-"});
  const auto at = result.errors.find("max_volume: ");
  if (result.exitCode != 0 || at == std::string::npos) return std::nullopt;
  return std::stod(result.errors.substr(at + 12));
}

class CaptureSoundOnPulse : public CaptureFixture {
 protected:
  void SetUp() override {
    std::string whyNot;
    daemon = PulseDaemon::start(whyNot);
    if (!daemon) {
      if (whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
      FAIL() << whyNot;
    }
    std::shared_ptr<audio::PulseAudioSystem> connected = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    ASSERT_TRUE(connected) << whyNot;
    sound = connected;
    tone = daemon->playTone(0.5);
  }

  // A test that failed half-way leaves the capture running: it goes before
  // the packets it writes to.
  void TearDown() override { capture.reset(); }

  std::unique_ptr<ScreenCapture> soundCapture(std::map<std::string, std::string> environment) {
    auto made = makeCapture(
        [&](ScreenCapture::Wiring& wiring) {
          wiring.audioSystem = sound;
          wiring.audioConverters = std::make_shared<encoder::FfmpegAudioConverterFactory>();
        },
        std::move(environment));
    made->setOnAudio([this](const std::vector<std::uint8_t>& packet, std::int64_t pts) {
      std::lock_guard lock(packetMutex);
      packets.push_back({packet, pts});
    });
    return made;
  }

  std::vector<Packet> waitForPackets(std::size_t count) {
    EXPECT_TRUE(eventually([&] {
      queue.runUntilIdle();
      std::lock_guard lock(packetMutex);
      return packets.size() >= count;
    }));
    std::lock_guard lock(packetMutex);
    return packets;
  }

  // About two seconds of sound: the tone is there, at its level, and the
  // stamps are microseconds of the host clock a packet (1024 frames) apart.
  void expectTheTone(const std::vector<Packet>& heard) {
    ASSERT_GE(heard.size(), 94u);
    const auto now = sound->hostNanos() / 1000;
    EXPECT_LT(std::llabs(now - heard.back().pts), 5'000'000);
    // The recording is placed by its earliest recent arrival, which moves
    // as often as a busy machine delays arrivals; the encoder follows only
    // a move beyond its tolerance. So a step is one packet, or a jump past
    // that tolerance, never a small drift (how many jumps is the machine's).
    for (std::size_t i = 1; i < heard.size(); ++i) {
      const std::int64_t step = heard[i].pts - heard[i - 1].pts;
      if (step == 21'333 || step == 21'334) continue;
      EXPECT_GT(std::llabs(step - 21'333), AudioEncoder::kAnchorTolerance) << "packet " << i << " moved by " << step;
    }
    // The last second: the sound of the tone, not silence.
    std::vector<Packet> last(heard.end() - 47, heard.end());
    SoundPackets units;
    for (const Packet& packet : last) units.push_back(packet.bytes);
    writeAdts(dir / "sound.aac", units);
    auto probed = runProcess({"ffprobe", "-v", "error", "-show_packets", (dir / "sound.aac").string()});
    ASSERT_EQ(probed.exitCode, 0) << probed.errors;
    auto loudest = maxVolume(dir / "sound.aac");
    ASSERT_TRUE(loudest);
    EXPECT_NEAR(*loudest, -6.0, 1.0);  // 0.5 of full scale
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::shared_ptr<audio::PulseAudioSystem> sound;
  std::unique_ptr<BackgroundProcess> tone;
  TempDir dir;
  std::mutex packetMutex;
  std::vector<Packet> packets;
};

TEST_F(CaptureSoundOnPulse, ToneReachesTheEncoderThroughTheTap) {
  capture = soundCapture({});
  auto started = run(capture->start({filterOf(left)}, {std::nullopt}, quality(), true, AudioCodec::aac, {left}));
  ASSERT_TRUE(finish(started));
  ASSERT_NO_THROW(started.result());
  ASSERT_NE(capture->audioTap(), nullptr);
  expectTheTone(waitForPackets(140));
  auto stopped = run(capture->stop());
  ASSERT_TRUE(finish(stopped));
}

TEST_F(CaptureSoundOnPulse, StreamSoundAskedForReachesTheEncoderThroughTheFirstStream) {
  auto x = TestXServer::xvfb(640, 360);
  ASSERT_TRUE(x && x->running()) << (x ? x->failure() : "");
  auto screens = std::make_shared<platform::X11CaptureService>(x->display(), sound);
  auto content = screens->readContent(false);
  ASSERT_TRUE(std::holds_alternative<platform::ShareableContent>(content));
  const auto& displays = std::get<platform::ShareableContent>(content).displays;
  ASSERT_FALSE(displays.empty());
  service.reset();
  capture = makeCapture(
      [&](ScreenCapture::Wiring& wiring) {
        wiring.service = screens;
        wiring.audioSystem = sound;
        wiring.audioConverters = std::make_shared<encoder::FfmpegAudioConverterFactory>();
      },
      {{"ORVANTA_SCK_AUDIO", "1"}});
  capture->setOnAudio([this](const std::vector<std::uint8_t>& packet, std::int64_t pts) {
    std::lock_guard lock(packetMutex);
    packets.push_back({packet, pts});
  });
  std::atomic<int> pictures = 0;
  capture->onFrame = [&](const Bytes&, std::int64_t, bool) { ++pictures; };
  auto started = run(capture->start({platform::ContentFilter::ofDisplay(displays[0])}, {std::nullopt},
                                    {"test", 640, 360, 1'000'000, 10}, true, AudioCodec::aac, {}));
  ASSERT_TRUE(finish(started));
  ASSERT_NO_THROW(started.result());
  EXPECT_EQ(capture->audioTap(), nullptr);
  auto sinks = daemon->sinks();
  EXPECT_EQ(std::count_if(sinks.begin(), sinks.end(), isTapSink), 0);
  // The first picture primes 0.3 s of silence into the encoder, wherever
  // the tone has got to by then: the sound is heard from after it. The
  // encoder's thread hands the silence over before its next picture.
  XPainter painter(x->display());
  std::uint32_t shade = 0;
  ASSERT_TRUE(eventually([&] {
    painter.fill(0, 0, 64, 64, ++shade % 2 ? 0xC03020 : 0x2030C0);
    queue.runUntilIdle();
    return pictures >= 2;
  }));
  capture->inspectAudioEncoder([](const AudioEncoder&) {});
  {
    std::lock_guard lock(packetMutex);
    packets.clear();
  }
  expectTheTone(waitForPackets(140));
  auto stopped = run(capture->stop());
  ASSERT_TRUE(finish(stopped));
}

}  // namespace
}  // namespace pelorin::testing
