// The capture's sound on simulated outputs, capture streams and converters:
// which source carries the sound, the fallback when the tap cannot run, the
// switch between TV and this computer, and the sound check.
#include <cstring>

#include "../capture_fixture.h"
#include "base/localized.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/encoder/audio/sim/sim_audio_converter.h"
#include "support/log_capture.h"

namespace pelorin::testing {
namespace {

using audio::SimAudioSystem;
using audio::TapFailure;
using platform::StreamOutputType;

// Expected when the tap has failed and the capture stream could not take the sound over either.
const std::string kLost = "Le son de l’ordinateur ne peut plus être capturé.";

// 480 frames of standard stereo at 0.5.
audio::PcmPayload someSound() {
  std::vector<float> half(480, 0.5f);
  // 480 samples of 4 bytes make 1,920 bytes for one channel.
  std::vector<std::uint8_t> bytes(half.size() * sizeof(float));
  std::memcpy(bytes.data(), half.data(), bytes.size());
  // Two separate planes with the same content, one for each channel, not interleaved; the frame
  // count is that of one plane, 480 and not 960.
  return {{bytes, bytes}, 480};
}

// Adds a simulated sound system and converters to the capture fixture, and starts each test with a
// default output device and a capture wired to both.
class CaptureSound : public CaptureFixture {
 protected:
  void SetUp() override {
    speakers = sound->addDevice({.name = "Haut-parleurs"});
    sound->userSetDefault(speakers);
    capture = soundCapture();
  }

  // Uses the service, sound system and converters held at the time of the call, so a test that
  // wants fresh counts replaces those members first. Without a system the capture has no tap to
  // try.
  std::unique_ptr<ScreenCapture> soundCapture(std::map<std::string, std::string> environment = {},
                                              bool withSystem = true) {
    auto made = makeCapture(
        [&](ScreenCapture::Wiring& wiring) {
          if (withSystem) wiring.audioSystem = sound;
          wiring.audioConverters = converters;
        },
        std::move(environment));
    made->setOnAudio([this](const std::vector<std::uint8_t>&, std::int64_t pts) {
      std::lock_guard lock(mutex);
      packets.push_back(pts);
    });
    return made;
  }

  // A fatal assertion in here leaves this helper only; the calling test goes on.
  void startOneTile(bool audio = true) {
    auto started = run(capture->start({filterOf(left)}, {std::nullopt}, quality(), audio, AudioCodec::aac, {left}));
    ASSERT_TRUE(finish(started));
    ASSERT_NO_THROW(started.result());
  }

  // What the converters were given, read on the audio queue that writes it:
  // a sound check primed from the encoder's thread may be converting now.
  encoder::SimAudioRecord converted() {
    encoder::SimAudioRecord record;
    // The record is filled through a reference to a local, so this relies on the inspection having
    // run by the time the call returns.
    capture->inspectAudioEncoder([&](const AudioEncoder&) { record = converters->record(); });
    return record;
  }
  // A running total since the converter factory was made, not the size of the last packet.
  std::int64_t framesEncoded() { return converted().framesIn; }

  // The first stream's sound: whether it is configured and has an output.
  bool firstStreamCarriesSound() {
    // Both are needed: a stream set to capture sound but without an audio output delivers none,
    // and a second output would deliver it twice.
    auto made = service->record(0);
    return made.configuration.capturesAudio &&
           std::count(made.outputs.begin(), made.outputs.end(), StreamOutputType::audio) == 1;
  }

  std::shared_ptr<SimAudioSystem> sound = std::make_shared<SimAudioSystem>();
  std::shared_ptr<encoder::SimAudioConverterFactory> converters = std::make_shared<encoder::SimAudioConverterFactory>();
  audio::DeviceId speakers = 0;
  std::vector<std::int64_t> packets;  // under mutex
};

// While the tap runs, the Mac is muted and the stream is set up without sound; otherwise the same
// sound would come in by two ways.
TEST_F(CaptureSound, TapCarriesTheSoundToTheEncoder) {
  startOneTile();
  ASSERT_TRUE(sound->tapRunning());
  EXPECT_EQ(sound->tapMutesMac(), true);
  EXPECT_FALSE(service->record(0).configuration.capturesAudio);
  ASSERT_NE(capture->audioTap(), nullptr);

  // The time is in nanoseconds and the encoder's anchor in microseconds, so 2,000,000,000 becomes
  // 2,000,000.
  ASSERT_TRUE(sound->feed(someSound(), 2'000'000'000));
  EXPECT_EQ(framesEncoded(), 480);
  capture->inspectAudioEncoder([](const AudioEncoder& encoder) { EXPECT_EQ(encoder.anchorPTS(), 2'000'000); });
  EXPECT_GT(converted().nonZeroBytesIn, 0);

  auto stopped = run(capture->stop());
  ASSERT_TRUE(finish(stopped));
  EXPECT_FALSE(sound->tapRunning());
  EXPECT_EQ(capture->audioTap(), nullptr);
  // Stopping also takes back the listeners on the sound system, not just the tap.
  EXPECT_EQ(sound->listenerCount(), 0u);
}

// Fails the tap at one step after another and expects the first stream to carry the sound instead.
// The last two cases never try the tap, by choice or for want of a sound system, and so must not
// log a fallback.
TEST_F(CaptureSound, WithoutATapTheFirstStreamCarriesTheSound) {
  struct Case {
    const char* name;
    std::optional<TapFailure> failure;
    std::map<std::string, std::string> environment;
    bool withSystem;
    std::string line;  // the fallback line, or nothing expected
  };
  const std::string prefix = "Orvanta: capture audio système indisponible (";
  const std::string suffix = "), repli sur ScreenCaptureKit";
  const std::vector<Case> cases = {
      {"tap", TapFailure{"tap", -3}, {}, true, prefix + "unavailable(tap, -3)" + suffix},
      {"format", TapFailure{"format", 0}, {}, true, prefix + "unavailable(format, 0)" + suffix},
      {"output", TapFailure{"output", -1}, {}, true, prefix + "unavailable(output, -1)" + suffix},
      {"aggregate", TapFailure{"aggregate", 7}, {}, true, prefix + "unavailable(aggregate, 7)" + suffix},
      {"ioproc", TapFailure{"ioproc", 8}, {}, true, prefix + "unavailable(ioproc, 8)" + suffix},
      {"start", TapFailure{"start", 9}, {}, true, prefix + "unavailable(start, 9)" + suffix},
      {"stream sound asked for", std::nullopt, {{"ORVANTA_SCK_AUDIO", "1"}}, true, ""},
      {"no sound system", std::nullopt, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    sound->failAt(c.failure);
    // A new service and new converters for each case: record(0) is then this case's first stream,
    // and the frame count starts from 0.
    service = std::make_shared<SimCaptureService>(displays, queue);
    converters = std::make_shared<encoder::SimAudioConverterFactory>();
    capture = soundCapture(c.environment, c.withSystem);
    startOneTile();
    EXPECT_FALSE(sound->tapRunning());
    EXPECT_EQ(capture->audioTap(), nullptr);
    // A tap that failed halfway must not leave a listener behind.
    EXPECT_EQ(sound->listenerCount(), 0u);
    auto lines = log.lines();
    if (c.line.empty()) {
      EXPECT_FALSE(log.contains("Orvanta: capture audio"));
    } else {
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    }
    ASSERT_TRUE(firstStreamCarriesSound());

    platform::CaptureSample sample;
    sample.valid = true;
    // 3,000,000.5 microseconds, to show that the half is rounded up: the anchor below is
    // 3,000,001.
    sample.presentationTime = base::MediaTime::make(3'000'000'500, base::MediaTime::kNanoseconds);
    sample.audioFormat = audio::AudioFormat::standard(48000, 2);
    sample.pcm = someSound();
    service->deliverSound(sample);
    EXPECT_EQ(framesEncoded(), 480);
    capture->inspectAudioEncoder([](const AudioEncoder& encoder) { EXPECT_EQ(encoder.anchorPTS(), 3'000'001); });
  }
  // The failure stays set until it is cleared.
  sound->failAt(std::nullopt);
}

TEST_F(CaptureSound, SoundOffTheTVRestartsTheTapWithoutMutingAndSilencesTheStream) {
  startOneTile();
  // Holding the old tap keeps its address in use, so the new one cannot have the same pointer and
  // the comparison below means something.
  auto first = capture->audioTap();
  capture->setAudioMuted(true);
  EXPECT_FALSE(capture->soundOnTV());
  EXPECT_NE(capture->audioTap(), first);
  EXPECT_EQ(sound->tapMutesMac(), false);
  EXPECT_TRUE(sound->tapRunning());
  ASSERT_TRUE(sound->feed(someSound(), 1'000'000));
  // The frames still reach the encoder, but as zeros: the sound's timeline goes on without a gap
  // while nothing is heard on the TV.
  EXPECT_EQ(framesEncoded(), 480);
  EXPECT_EQ(converted().nonZeroBytesIn, 0);  // the encoder sends silence
  capture->inspectAudioEncoder([](const AudioEncoder& encoder) { EXPECT_TRUE(encoder.muted()); });

  capture->setAudioMuted(false);
  EXPECT_EQ(sound->tapMutesMac(), true);
  capture->inspectAudioEncoder([](const AudioEncoder& encoder) { EXPECT_FALSE(encoder.muted()); });
}

// The tap runs at first and fails when muting restarts it. The running stream then has to gain an
// audio output and a new configuration; if either is refused, the sound is lost and the user is
// told once.
TEST_F(CaptureSound, WhenTheNewTapFailsTheFirstStreamTakesTheSoundOver) {
  struct Case {
    const char* name;
    std::optional<Call> failing;  // the capture stream's step that fails too
    bool lost;
  };
  const std::vector<Case> cases = {
      {"stream takes over", std::nullopt, false},
      {"sound output refused", Call::addOutput, true},
      {"configuration refused", Call::update, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failure of the previous case, so that this start gets its tap.
    sound->failAt(std::nullopt);
    service = std::make_shared<SimCaptureService>(displays, queue);
    capture = soundCapture();
    errors.clear();
    startOneTile();
    ASSERT_TRUE(sound->tapRunning());
    EXPECT_FALSE(firstStreamCarriesSound());

    sound->failAt(TapFailure{"aggregate", 5});
    if (c.failing) service->failNext(*c.failing, platform::CaptureError::of(platform::kCaptureInternal));
    capture->setAudioMuted(true);
    // The takeover goes on after setAudioMuted() has returned, so its outcome is read once the
    // queue is idle.
    queue.runUntilIdle();
    EXPECT_EQ(capture->audioTap(), nullptr);
    EXPECT_FALSE(sound->tapRunning());
    if (c.lost) {
      EXPECT_EQ(errors, std::vector<std::string>{kLost});
    } else {
      EXPECT_TRUE(errors.empty());
      EXPECT_TRUE(firstStreamCarriesSound());
      // One update of the same stream, which keeps running: the picture is not interrupted for the
      // sound.
      EXPECT_EQ(service->record(0).updates, 1);
      EXPECT_TRUE(service->record(0).running);
    }
  }
  sound->failAt(std::nullopt);
}

TEST_F(CaptureSound, SoundCheckFollowsTheFirstEncodedPictureOncePerStart) {
  // 1,234,567,890,500 ns: the half microsecond rounds away from zero.
  sound->setHostNanos(1'234'567'890'500);
  // Atomic because onFrame counts on the encoder's thread while the test waits on its own.
  std::atomic<int> pictures = 0;
  capture->onFrame = [&](const Bytes&, std::int64_t, bool) { ++pictures; };
  std::shared_ptr<const video::Picture> picture = video::Picture::make(1280, 720);
  // Encodes one picture and serves the queue until it is out, for at most 10 s of real time.
  auto encodeOne = [&](int ms) {
    const int before = pictures;
    capture->encode(picture, base::MediaTime::make(ms, 1000));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pictures == before && std::chrono::steady_clock::now() < until) {
      queue.runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(pictures, before);
  };
  // The check is primed on the encoder's thread after onFrame, through the
  // main queue: serve it until the silence reached the encoder.
  auto waitForEncodedFrames = [&](std::int64_t frames) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (framesEncoded() < frames && std::chrono::steady_clock::now() < until) {
      queue.runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
    return framesEncoded();
  };
  startOneTile();
  EXPECT_EQ(framesEncoded(), 0);
  encodeOne(10);
  // 14,400 frames at 48,000 a second are 0.3 s of silence.
  EXPECT_EQ(waitForEncodedFrames(14'400), 14'400);
  EXPECT_EQ(converted().nonZeroBytesIn, 0);
  capture->inspectAudioEncoder([](const AudioEncoder& encoder) {
    EXPECT_EQ(encoder.anchorPTS(), 1'234'567'891);
    EXPECT_EQ(encoder.inputFormat(), audio::AudioFormat::standard(48000, 2));
  });
  // A second picture in the same start must leave the total as it was.
  encodeOne(50);
  EXPECT_EQ(framesEncoded(), 14'400);

  // A start without sound checks nothing.
  auto stopped = run(capture->stop());
  ASSERT_TRUE(finish(stopped));
  startOneTile(false);
  // The time goes on from 10 and 50 ms, so pictures stay in order across the two starts.
  encodeOne(90);
  EXPECT_EQ(framesEncoded(), 14'400);
}


TEST_F(CaptureSound, SoundThatAlreadyFlowsTakesNoSoundCheck) {
  // The check's silence, stamped when the first picture is out, would land
  // in the timeline of sound already encoded: 0.3 s of it where that sound
  // has its own times.
  std::atomic<int> pictures = 0;
  capture->onFrame = [&](const Bytes&, std::int64_t, bool) { ++pictures; };
  std::shared_ptr<const video::Picture> picture = video::Picture::make(1280, 720);
  startOneTile();
  // Sound goes in before any picture, so the encoder already has an anchor when the first picture
  // comes out.
  ASSERT_TRUE(sound->feed(someSound(), 2'000'000'000));
  // The check of the first picture is primed before the encoder's thread
  // takes the second one.
  for (int ms : {10, 50}) {
    const int before = pictures;
    capture->encode(picture, base::MediaTime::make(ms, 1000));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pictures == before && std::chrono::steady_clock::now() < until) {
      queue.runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(pictures, before);
  }
  queue.runUntilIdle();
  // Just the 480 frames fed above; a sound check would have brought the total to 14,880.
  EXPECT_EQ(framesEncoded(), 480);
}

}  // namespace
}  // namespace pelorin::testing
