/*
 * Runs the system audio tap against a simulated audio system and checks the sound, the time stamps
 * and the levels that come out. Sound fed to the system reaches the test through `onAudio` by way
 * of the audio queue; volume changes are handled on the tap's own volume queue and reach it
 * through `onLevel`. A test therefore waits for the right queue to fall idle before it looks at
 * results. The usual order is to set up the device, start the tap, feed sound or move the volume,
 * then stop, which must give back any level the tap changed.
 */
#include "capture/system_audio_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/audio/sim/sim_audio_system.h"
#include "support/log_capture.h"

namespace pelorin {
namespace {

using audio::AudioFormat;
using audio::PcmPayload;
using audio::SimAudioSystem;

// Raw bytes for each channel buffer, so that integer sound can be compared unchanged.
// `presentation` is in microseconds, whereas the host times fed in are nanoseconds.
struct Delivered {
  std::vector<std::vector<std::uint8_t>> channels;
  std::int64_t presentation;
};

// A sim system with one default output, the capture's audio queue and a tap
// whose poll timer only moves when the test says so.
class TapFixture {
 public:
  explicit TapFixture(SimAudioSystem::Device device = {}, bool trace = false) {
    speakers = system.addDevice(device);
    system.userSetDefault(speakers);
    // The poll timer is replaced by a list: the delay is ignored and the task waits in `ticks_`
    // until `tick` runs it, so no test has to sleep for a real second.
    tap = SystemAudioTap::make(system, audioQueue, trace, [this](base::Duration, std::function<void()> task) {
      std::lock_guard lock(mutex_);
      ticks_.push_back(std::move(task));
    });
    tap->onAudio = [this](const audio::PcmBuffer& buffer, std::int64_t presentation) {
      std::lock_guard lock(mutex_);
      delivered_.push_back({buffer.channels, presentation});
    };
    tap->onLevel = [this](const MacVolume& level) {
      std::lock_guard lock(mutex_);
      levels_.push_back(level);
    };
  }

  // Feeds `frames` frames of 1.0 in the standard stereo format, returns them as delivered.
  std::vector<Delivered> feedOnes(std::uint32_t frames, std::optional<std::int64_t> host = 0) {
    std::vector<float> ones(frames, 1.0f);
    std::vector<std::uint8_t> bytes(frames * sizeof(float));
    std::memcpy(bytes.data(), ones.data(), bytes.size());
    // The same plane is passed twice, once for left and once for right. A refused feed is reported
    // here, which would otherwise look like missing output later.
    EXPECT_TRUE(system.feed(PcmPayload{{bytes, bytes}, frames}, host));
    return takeDelivered();
  }
  // Empties the list as it reads it, so each call returns only what arrived since the last one.
  // `levels`, by contrast, returns the whole history, and tests count on its growing size.
  std::vector<Delivered> takeDelivered() {
    audioQueue.waitUntilIdle();
    std::lock_guard lock(mutex_);
    return std::exchange(delivered_, {});
  }
  void settle() { tap->volumeQueue().waitUntilIdle(); }
  std::vector<MacVolume> levels() {
    settle();
    std::lock_guard lock(mutex_);
    return levels_;
  }
  // Runs the one-second poll ticks now due, on the volume queue.
  void tick() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      // The due tasks are swapped out under the lock and run without it. A poll that schedules its
      // successor takes the same mutex, and that successor has to wait for the next `tick` rather
      // than run in this one.
      due.swap(ticks_);
    }
    for (auto& task : due) tap->volumeQueue().async(std::move(task));
    settle();
  }

  SimAudioSystem system;
  audio::DeviceId speakers;
  base::SerialQueue audioQueue{"app.pelorin.capture.audio"};
  // Declared after the system and the audio queue, so the fixture lets go of the tap before those
  // two are destroyed.
  std::shared_ptr<SystemAudioTap> tap;

 private:
  std::mutex mutex_;
  std::vector<Delivered> delivered_;
  std::vector<MacVolume> levels_;
  std::vector<std::function<void()>> ticks_;
};

// Reads one float out of a channel's bytes. The copy avoids reading a byte buffer through a float
// pointer. There is no bounds check, and the result means something only for float sound with a
// buffer per channel.
float sample(const Delivered& d, std::size_t channel, std::size_t frame) {
  float value;
  std::memcpy(&value, d.channels[channel].data() + frame * sizeof(float), sizeof value);
  return value;
}

TEST(SystemAudioTapTest, OutputLevelBecomesTheGainInTheSound) {
  struct Case {
    const char* what;
    float volume;
    bool muted;
    bool applies;
    float gain;
  };
  // The gain is the square of the volume, 0.5 × 0.5 = 0.25, with mute forcing 0 and anything above
  // 1 held at 1. When the volume is not applied the sound stays at full level, even on a muted
  // output.
  const Case cases[] = {
      {"half volume gives a quarter", 0.5f, false, true, 0.25f},
      {"muted gives silence", 0.5f, true, true, 0.0f},
      {"not applied: full level", 0.5f, true, false, 1.0f},
      {"above the slider's end is capped", 1.2f, false, true, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TapFixture f({.volume = c.volume, .muted = c.muted});
    f.tap->setAppliesVolume(c.applies);
    f.tap->start(true);
    auto out = f.feedOnes(64);
    ASSERT_EQ(out.size(), 1u);
    // The first frame is checked as well as the last: the level found at the start holds from the
    // first sample, with no glide up or down to it.
    for (std::size_t channel = 0; channel < 2; ++channel) {
      EXPECT_FLOAT_EQ(sample(out[0], channel, 0), c.gain);
      EXPECT_FLOAT_EQ(sample(out[0], channel, 63), c.gain);
    }
    // The report carries the device's own figures, 1.2 included, and not the gain derived from
    // them.
    EXPECT_EQ(f.levels().back(), (MacVolume{c.volume, c.muted, f.speakers, true}));
  }
}

TEST(SystemAudioTapTest, GainGlidesOver1080FramesAcrossBuffers) {
  TapFixture f;
  f.tap->start(true);
  f.feedOnes(480);  // at full level: untouched
  f.system.userSetVolume(f.speakers, 0.5f);
  // The change has to be handled before the next buffer is fed, or the glide would begin at an
  // unpredictable frame.
  f.settle();
  std::vector<float> left, right;
  for (int i = 0; i < 4; ++i) {
    auto out = f.feedOnes(480);
    ASSERT_EQ(out.size(), 1u);
    for (std::size_t frame = 0; frame < 480; ++frame) {
      left.push_back(sample(out[0], 0, frame));
      right.push_back(sample(out[0], 1, frame));
    }
  }
  EXPECT_EQ(left, right);
  // The gain falls by 0.75 in 1080 equal steps, 0.75 / 1080 = 1 / 1440 per frame, and the first
  // frame already takes one step. The end lies 120 frames into the third buffer of 480, so the
  // position in the glide must carry over from buffer to buffer.
  EXPECT_NEAR(left[0], 1.0f - 1.0f / 1440, 1e-6);
  EXPECT_NEAR(left[1078], 0.25f + 1.0f / 1440, 1e-5);  // frame 1079 still above
  EXPECT_NEAR(left[1079], 0.25f, 1e-6);                // frame 1080 there
  for (std::size_t frame = 1079; frame < left.size(); ++frame) ASSERT_NEAR(left[frame], 0.25f, 1e-6) << frame;
}

TEST(SystemAudioTapTest, IntegerSoundPassesWithoutGain) {
  TapFixture f({.volume = 0.5f});
  f.system.setTapFormat(AudioFormat::make(48000, 2, audio::SampleType::int16, true));
  f.tap->start(true);
  // 100 frames × 2 channels × 2 bytes make 400 bytes in a single buffer. At volume 0.5 float sound
  // would be scaled by 0.25; integer sound must come through byte for byte.
  std::vector<std::uint8_t> bytes(400);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(f.system.feed(PcmPayload{{bytes}, 100}, 0));
  auto out = f.takeDelivered();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].channels[0], bytes);
}

TEST(SystemAudioTapTest, StampAddsTheOutputLatencyCapped) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> latency;
    std::optional<std::int64_t> hostNanos;
    std::int64_t expected;
  };
  // The stamp is the host time in microseconds plus the latency, which counts for at most 500,000.
  // So 5,000,000,000 ns with 700,000 µs of latency gives 5,500,000. A buffer without a time takes
  // the simulated clock, set to 7 s below so that it cannot be confused with the 5 s given.
  const Case cases[] = {
      {"700 ms of latency is capped", 700'000, 5'000'000'000, 5'000'000 + 500'000},
      {"20 ms of latency", 20'000, 5'000'000'000, 5'020'000},
      {"unreadable latency counts as 0", std::nullopt, 5'000'000'000, 5'000'000},
      {"no timing: the host clock now", 20'000, std::nullopt, 7'000'000 + 20'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TapFixture f({.latency = c.latency});
    f.system.setHostNanos(7'000'000'000);
    f.tap->start(true);
    auto out = f.feedOnes(16, c.hostNanos);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].presentation, c.expected);
  }
}

TEST(SystemAudioTapTest, EachFailingStepLeavesNothingBehind) {
  // Each status is different and must come through unchanged, including a 0, which does not turn
  // the failure into a success.
  const audio::TapFailure failures[] = {{"tap", -50}, {"format", 7}, {"output", -1},
                                        {"aggregate", -3}, {"ioproc", 0}, {"start", 12}};
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.step);
    TapFixture f({.volume = 0.6f});
    f.system.failAt(failure);
    try {
      f.tap->start(true);
      ADD_FAILURE() << "started";
    } catch (const SystemAudioTap::TapError& error) {
      EXPECT_EQ(error.step(), failure.step);
      EXPECT_EQ(error.status(), failure.status);
      EXPECT_EQ(std::string(error.what()), "unavailable(" + failure.step + ", " + std::to_string(failure.status) + ")");
    }
    // Whatever was set up before the failing step has to be undone by `start` itself, since the
    // caller only sees an exception. `stop` afterwards must find nothing left to do.
    EXPECT_FALSE(f.system.tapRunning());
    EXPECT_EQ(f.system.listenerCount(), 0u);
    f.tap->stop();  // and once more
  }
}

TEST(SystemAudioTapTest, SetMacLevelWritesOnlyWhatDiffersAndStopGivesItBack) {
  TapFixture f({.volume = 0.6f});
  auto other = f.system.addDevice({.volume = 0.9f});
  f.tap->start(true);
  using Write = SimAudioSystem::Write;
  struct Step {
    const char* what;
    MacVolume level;
    std::vector<Write> writes;
  };
  // Device 0 stands for the current default output. Volume and mute are compared and written
  // separately, so 0.3005 after 0.3 writes no volume but still unmutes. A level meant for another
  // device is dropped rather than applied to the default one.
  const Step steps[] = {
      {"volume and mute on the default output (device 0)", {0.3f, true, 0, true},
       {{f.speakers, 0.3f, std::nullopt}, {f.speakers, std::nullopt, true}}},
      {"within 0.001: no volume write, the mute still", {0.3005f, false, f.speakers, true},
       {{f.speakers, std::nullopt, false}}},
      {"a device that is not the default output", {0.1f, true, other, true}, {}},
      {"a second change", {0.8f, true, f.speakers, true},
       {{f.speakers, 0.8f, std::nullopt}, {f.speakers, std::nullopt, true}}},
  };
  // `writes` returns everything since the beginning, so `seen` cuts off what earlier steps wrote.
  std::size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    f.tap->setMacLevel(step.level);
    f.settle();
    auto writes = f.system.writes();
    EXPECT_EQ(std::vector<Write>(writes.begin() + seen, writes.end()), step.writes);
    seen = writes.size();
  }
  f.tap->stop();
  // What comes back is the level from before the first change, 0.6 and unmuted, not the 0.3 that
  // preceded the last one.
  EXPECT_EQ(f.system.device(f.speakers)->volume, 0.6f);
  EXPECT_EQ(f.system.device(f.speakers)->muted, false);
  EXPECT_EQ(f.system.device(other)->volume, 0.9f);
  // A level asked after stop would never be given back.
  f.tap->setMacLevel({0.2f, false, 0, true});
  f.settle();
  EXPECT_EQ(f.system.device(f.speakers)->volume, 0.6f);
  f.tap->stop();
}

TEST(SystemAudioTapTest, FollowsASwitchOfOutputAndPollsSilentDevices) {
  TapFixture f({.volume = 1.0f, .latency = 10'000});
  auto headphones = f.system.addDevice({.volume = 0.5f, .latency = 40'000, .announces = false});
  f.tap->start(true);
  EXPECT_EQ(f.levels().size(), 1u);

  f.system.userSetDefault(headphones);
  EXPECT_EQ(f.levels().back(), (MacVolume{0.5f, false, headphones, true}));
  // 1,000,000 ns is 1,000 µs, to which the headphones' 40,000 is added. The speakers' 10,000 here
  // would mean the latency was not read again after the switch.
  EXPECT_EQ(f.feedOnes(8, 1'000'000).front().presentation, 1'000 + 40'000);
  // This is the sixteenth frame since the switch. A glide from 1.0 would only have reached about
  // 0.99 by now, so the new output's gain of 0.5² applies at once.
  EXPECT_FLOAT_EQ(sample(f.feedOnes(8).front(), 0, 7), 0.25f);

  // The old device is no longer listened to.
  f.system.userSetVolume(f.speakers, 0.2f);
  EXPECT_EQ(f.levels().size(), 2u);
  // The new one does not announce: the poll finds the change.
  f.system.userSetVolume(headphones, 0.8f);
  // Still two reports, one from the start and one from the switch, because this device sends no
  // notice of its own change.
  EXPECT_EQ(f.levels().size(), 2u);
  f.tick();
  EXPECT_EQ(f.levels().back(), (MacVolume{0.8f, false, headphones, true}));
  // Nothing changed: nothing reported.
  f.tick();
  EXPECT_EQ(f.levels().size(), 3u);
}

TEST(SystemAudioTapTest, DiagnosticLinesOnlyWhenEnabled) {
  for (bool trace : {false, true}) {
    SCOPED_TRACE(trace);
    testing::LogCapture log;
    TapFixture f({.volume = 1.0f}, trace);
    f.tap->start(true);
    f.feedOnes(8);
    f.system.setHostNanos(2'000'000'000);
    f.system.userSetVolume(f.speakers, 0.5f);
    // Has the change handled while the clock still reads 2.000 s; only then is the clock moved on.
    f.settle();
    f.system.setHostNanos(2'004'000'000);
    f.feedOnes(8, 2'003'000'000);
    f.tap->stop();
    // Comparing with `trace` checks both directions: the line must be there when tracing is on and
    // absent when it is off. In the second line, 4.0 ms is 2.004 s less 2.000 s, and -1.0 ms is
    // the sound's 2.003 s less the clock's 2.004 s.
    EXPECT_EQ(log.contains("Orvanta son : volume de l’ordinateur 0.500, gain dans le son 0.250"), trace);
    EXPECT_EQ(log.contains("Orvanta son : volume → gain 0.250, appliqué 4.0 ms après le changement, sur un son daté "
                           "-1.0 ms (joué à la TV ce délai + le retard de lecture)"),
              trace);
  }
}

TEST(SystemAudioTapTest, StopFromTheVolumeQueueDoesNotWaitOnItself) {
  TapFixture f({.volume = 0.4f});
  // `onLevel` runs on the volume queue, so a `stop` that waited for that queue to drain would wait
  // for its own caller and hang. The report that follows `start` already triggers it, so later
  // calls meet a tap that is stopping or stopped.
  f.tap->onLevel = [&](const MacVolume&) { f.tap->stop(); };
  f.tap->start(true);
  f.tap->setMacLevel({0.9f, false, 0, true});
  f.system.userSetVolume(f.speakers, 0.7f);
  f.settle();
  EXPECT_EQ(f.system.listenerCount(), 0u);
  EXPECT_FALSE(f.system.tapRunning());
}

TEST(SystemAudioTapTest, StopRacesVolumeEventsAndSound) {
  // A race does not show on each run, hence the repeated rounds with a new fixture.
  for (int round = 0; round < 20; ++round) {
    TapFixture f({.volume = 0.5f});
    f.tap->start(true);
    std::atomic<bool> done = false;
    std::thread user([&] {
      for (int i = 0; !done; ++i) {
        f.system.userSetVolume(f.speakers, (i % 10) / 10.0f);
        f.system.userSetMuted(f.speakers, i % 3 == 0);
        // The result of the feed is ignored, because the tap may already be gone. 64 bytes per
        // channel are 16 float frames.
        f.system.feed(PcmPayload{{std::vector<std::uint8_t>(64), std::vector<std::uint8_t>(64)}, 16}, 0);
      }
    });
    f.tap->setMacLevel({0.3f, false, 0, true});
    f.tap->stop();
    f.tap.reset();
    // Set only after the tap has been released, so volume changes and sound keep arriving through
    // the whole of `stop` and the destruction.
    done = true;
    user.join();
    EXPECT_EQ(f.system.listenerCount(), 0u);
  }
}

}  // namespace
}  // namespace pelorin
