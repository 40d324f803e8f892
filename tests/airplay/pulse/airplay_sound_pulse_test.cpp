// AirPlay sound routing on a PulseAudio daemon of the test's own: null sinks
// stand for the TVs' sound outputs, marked AirPlay by their "device.api"
// property. The session's rules run on the virtual clock; the test waits for
// the sound server's real events before it moves the clock.
#include <chrono>

#include "../session/session_rig.h"
#include "platform/audio/pulse/pulse_audio_system.h"
#include "support/pulse_daemon.h"

namespace pelorin {
namespace {

using namespace airplay_session_rig;
using namespace std::chrono_literals;

class AirPlaySoundOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    daemon = testing::PulseDaemon::start(whyNot);
    if (!daemon) {
      if (whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
      FAIL() << whyNot;
    }
    pulse = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    ASSERT_TRUE(pulse) << whyNot;
    rig = std::make_unique<SessionRig>(false, pulse);
  }
  void TearDown() override { rig.reset(); }

  // A null sink that carries the AirPlay marker, shown as `description`.
  void addTVSink(const std::string& sink, const std::string& description) {
    ASSERT_EQ(daemon
                  ->pactl({"load-module", "module-null-sink", "sink_name=" + sink, "rate=48000", "channels=2",
                           "sink_properties='device.description=\"" + description + "\" device.api=raop'"})
                  .exitCode,
              0);
    ASSERT_TRUE(rig->queue.runUntil([&] { return device(sink).has_value(); }));
    ASSERT_TRUE(outputNamed(sink)->airPlay);
  }
  std::optional<audio::OutputDevice> outputNamed(const std::string& sink) {
    for (const auto& output : pulse->outputs()) {
      if (output.uid == sink) return output;
    }
    return std::nullopt;
  }
  std::optional<audio::DeviceId> device(const std::string& sink) {
    auto output = outputNamed(sink);
    return output ? std::optional(output->id) : std::nullopt;
  }
  std::string defaultSink() {
    auto output = pulse->defaultOutput();
    for (const auto& o : pulse->outputs()) {
      if (output && o.id == *output) return o.uid;
    }
    return {};
  }
  // What the server itself says.
  std::string serverDefaultSink() {
    auto result = daemon->pactl({"get-default-sink"});
    auto text = result.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // The TV's display comes online and the next tick finds it.
  void tvArrives(const std::string& name) {
    ASSERT_TRUE(rig->receiver->startMirroring(name, Kind::entireScreen));
    rig->queue.advance(500ms);
    ASSERT_TRUE(rig->session->tv());
  }

  std::unique_ptr<testing::PulseDaemon> daemon;
  std::shared_ptr<audio::PulseAudioSystem> pulse;
  std::unique_ptr<SessionRig> rig;
};

TEST_F(AirPlaySoundOnPulse, TheDefaultSinkGoesToTheTVAndComesBackAtTheEnd) {
  addTVSink("salon", "Salon");
  addTVSink("chambre", "Chambre");
  rig->start("Salon", /*soundOnTV=*/true);
  rig->advance(2s);
  tvArrives("Salon");
  rig->advance(2s);
  ASSERT_TRUE(rig->queue.runUntil([&] { return defaultSink() == "salon"; }));
  EXPECT_EQ(serverDefaultSink(), "salon");

  rig->session->halt();
  rig->session->restoreSound();
  ASSERT_TRUE(rig->queue.runUntil([&] { return defaultSink() == "ci_sink"; }));
  EXPECT_EQ(serverDefaultSink(), "ci_sink");
}

TEST_F(AirPlaySoundOnPulse, ASinkWithAnotherNameIsNeverTaken) {
  addTVSink("sejour", "Salon du séjour");
  addTVSink("chambre", "Chambre");
  rig->start("Salon", /*soundOnTV=*/true);
  rig->advance(2s);
  tvArrives("Salon");
  rig->advance(12s);
  // Let any switch the session asked for reach the server before looking.
  rig->queue.runUntil([] { return false; }, 300ms);
  EXPECT_EQ(serverDefaultSink(), "ci_sink");
}

class AirPlaySystemSwitchOnPulse : public AirPlaySoundOnPulse, public ::testing::WithParamInterface<int> {};

TEST_P(AirPlaySystemSwitchOnPulse, WithTheSoundOnTheComputerASwitchWithinThreeSecondsIsUndone) {
  const int after = GetParam();
  const bool undone = after <= 3;
  addTVSink("salon", "Salon");
  rig->start("Salon", /*soundOnTV=*/false);
  rig->advance(2s);
  tvArrives("Salon");
  rig->advance(std::chrono::seconds(after));

  // Our own listener, registered after the session's: once it has run, the
  // session has seen the same change.
  int changes = 0;
  base::MainQueue* queue = &rig->queue;
  auto listener = pulse->listenDefaultOutput([queue](audio::AudioSystem::Task task) { queue->post(std::move(task)); },
                                             [&changes] { ++changes; });
  ASSERT_TRUE(listener);
  ASSERT_EQ(daemon->pactl({"set-default-sink", "salon"}).exitCode, 0);
  ASSERT_TRUE(rig->queue.runUntil([&] { return changes > 0; }));
  if (undone) {
    ASSERT_TRUE(rig->queue.runUntil([&] { return defaultSink() == "ci_sink"; }));
    EXPECT_EQ(serverDefaultSink(), "ci_sink");
  } else {
    rig->queue.runUntil([] { return false; }, 300ms);
    EXPECT_EQ(serverDefaultSink(), "salon");
  }
  pulse->removeListener(*listener);
}

INSTANTIATE_TEST_SUITE_P(SecondsAfterTheTV, AirPlaySystemSwitchOnPulse, ::testing::Values(2, 5));

}  // namespace
}  // namespace pelorin
