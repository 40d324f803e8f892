// The desktop and a tone another program plays reach the receiver simulator
// through the model's session: Xvfb capture, the PulseAudio tap, x264, the
// sound encoders, the real sender and TLS channel. The TV takes Opus first;
// once it refuses Opus, the session starts again with AAC.
#include <json/reader.h>

#include <mutex>

#include "model/session/session_fixture.h"
#include "model/session/x11/moving_block.h"
#include "platform/audio/pulse/pulse_audio_system.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"
#include "platform/encoder/ffmpeg/ffmpeg_compression_session.h"
#include "support/event_wait.h"
#include "support/process.h"
#include "support/pulse_daemon.h"
#include "support/sound_files.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace pelorin::testing {
namespace {

constexpr double kTone = 440;

// The OFFER's sound stream: its index and codec; nothing for another message.
std::optional<std::pair<int, std::string>> offeredSound(const std::string& text) {
  Json::Value body;
  if (!Json::Reader().parse(text, body) || body["type"] != "OFFER") return std::nullopt;
  for (const auto& stream : body["offer"]["supportedStreams"]) {
    if (stream["type"] == "audio_source") return std::make_pair(stream["index"].asInt(), stream["codecName"].asString());
  }
  return std::nullopt;
}

class CastSessionSoundTest : public CastSessionTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    daemon = PulseDaemon::start(whyNot);
    if (!daemon) {
      if (whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
      FAIL() << whyNot;
    }
    std::shared_ptr<audio::PulseAudioSystem> sound = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    ASSERT_TRUE(sound) << whyNot;
    tone = daemon->playTone(0.5);
    x = TestXServer::xvfb(1280, 720);
    ASSERT_TRUE(x->running()) << x->failure();
    block = std::make_unique<MovingBlock>(x->display());
    block->step();
    service = std::make_shared<platform::X11CaptureService>(x->display(), sound);
    // A busy machine may take seconds over a picture: that is no stalled
    // encoder here.
    encoderFactory = std::make_shared<encoder::ffmpeg::FfmpegEncoderFactory>(
        encoder::ffmpeg::FfmpegEncoderOptions{.preset = encoder::ffmpeg::X264Preset::ultrafast,
                                              .completeTimeLimit = std::chrono::seconds(60)});
    audioSystem = sound;
    audioConverters = std::make_shared<encoder::FfmpegAudioConverterFactory>();

    // The TV answers every OFFER through the simulator, acknowledging the
    // sound unless it is Opus while Opus is refused.
    FakeCastReceiver::Options o = receiverOptions();
    o.onMessage = [this](const CastWire::Message& message, FakeCastReceiver& receiver) {
      if (message.nameSpace != FakeCastReceiver::kWebrtc || !message.text) return;
      auto sound = offeredSound(*message.text);
      if (sound) simulator.setAcknowledging(sound->first, !(refuseOpus && sound->second == "opus"));
      answer(message, receiver);
      if (!sound) return;
      std::lock_guard lock(offerMutex);
      soundIndex = sound->first;
      codecs.push_back(sound->second);
    };
    fake = std::make_unique<FakeCastReceiver>(o);
    fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
  }

  // Model timers on the virtual clock, the rest in real time, the content moving.
  ::testing::AssertionResult runUntil(const std::function<bool()>& done,
                                      std::source_location where = std::source_location::current()) {
    return waitForEvent(eventAwaitedAt(where), done, [&] {
      block->step();
      queue.advance(33ms);
      queue.runUntil(done, 30ms);
    });
  }

  // What the model and the model's session said, for a failure's message.
  std::string said() {
    std::string text = model->phase() + " / " + model->error().value_or("");
    for (const auto& line : log.lines()) text += "\n" + line;
    return text;
  }

  std::vector<std::string> offeredCodecs() {
    std::lock_guard lock(offerMutex);
    return codecs;
  }
  std::vector<CastReceiverSimulator::ReceivedFrame> heard() {
    std::lock_guard lock(offerMutex);
    return simulator.frames(soundIndex);
  }

  // The sound the TV received, in a file FFmpeg reads: it decodes, and its
  // pitch is the tone's.
  void expectTheTone(const std::vector<CastReceiverSimulator::ReceivedFrame>& frames, const std::string& codec) {
    SoundPackets packets;
    for (const auto& frame : frames) packets.push_back(frame.payload);
    const auto path = temp / (codec == "opus" ? "tv.opus" : "tv.aac");
    if (codec == "opus") {
      writeOggOpus(path, packets);
    } else {
      writeAdts(path, packets);
    }
    auto probed = runProcess({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                              "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path.string()});
    ASSERT_EQ(probed.exitCode, 0) << probed.errors;
    EXPECT_EQ(probed.output.substr(0, probed.output.find_first_of("\r\n")), codec + ",48000,2");
    auto decoded = decodedSound(path);
    ASSERT_TRUE(decoded);
    // At least half a second of the tone.
    auto pitch = toneFrequency(*decoded, 220);
    ASSERT_TRUE(pitch) << codec << ": no tone in " << decoded->size() << " samples";
    EXPECT_NEAR(*pitch, kTone, 5) << codec;
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<BackgroundProcess> tone;
  std::unique_ptr<TestXServer> x;
  std::unique_ptr<MovingBlock> block;
  TempDir temp;

  std::atomic<bool> refuseOpus = false;
  std::mutex offerMutex;
  int soundIndex = 1;
  std::vector<std::string> codecs;
};

TEST_F(CastSessionSoundTest, TheDesktopsSoundReachesTheTVAsOpusThenAsAacOnceOpusIsRefused) {
  create();
  auto first = startSelected();
  // Three seconds of Opus (20 ms a frame).
  ASSERT_TRUE(runUntil([&] { return model->streaming() && heard().size() >= 150; }))
      << heard().size() << " sound frames; " << said();
  EXPECT_EQ(model->phase(), "En direct sur Salon");
  // The tap took the tone from the speakers, and stop gives it back.
  auto players = daemon->streamSinks();
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].second.rfind(audio::PulseAudioSystem::kSinkPrefix, 0), 0u) << players[0].second;
  stop();
  players = daemon->streamSinks();
  ASSERT_EQ(players.size(), 1u);
  EXPECT_EQ(players[0].second, "ci_sink");
  expectTheTone(heard(), "opus");

  // The TV takes no Opus now: the next session finds it out and starts
  // again with AAC, which it takes.
  refuseOpus = true;
  auto second = startSelected();
  ASSERT_TRUE(runUntil([&] {
    return offeredCodecs().size() == 3 && model->streaming() && heard().size() >= 140;  // 3 s of AAC
  })) << offeredCodecs().size() << " OFFERs; " << said();
  EXPECT_EQ(offeredCodecs(), (std::vector<std::string>{"opus", "opus", "aac"}));
  EXPECT_TRUE(log.contains("Orvanta: la TV ne prend pas ou ne lit pas le son opus, passage en aac"));
  EXPECT_EQ(model->phase(), "En direct sur Salon");
  stop();
  EXPECT_FALSE(model->error());
  expectTheTone(heard(), "aac");
}

}  // namespace
}  // namespace pelorin::testing
