#include <signal.h>

#include <algorithm>

#include "pulse_fixture.h"
#include "support/tree_paths.h"

namespace pelorin {
namespace {

constexpr float kTone = 0.5f;

bool allOn(const testing::PulseDaemon& daemon, const std::function<bool(const std::string&)>& sink,
           std::size_t count) {
  auto streams = daemon.streamSinks();
  return streams.size() == count &&
         std::all_of(streams.begin(), streams.end(), [&](const auto& stream) { return sink(stream.second); });
}

double pactlVolume(const testing::PulseDaemon& daemon, const std::string& sink) {
  // "Volume: front-left: 32768 /  50% / …": the first raw value.
  const std::string text = daemon.pactl({"get-sink-volume", sink}).output;
  const auto colon = text.find(':', text.find("front-left"));
  return std::stod(text.substr(colon + 1)) / 65536.0;
}

bool pactlMuted(const testing::PulseDaemon& daemon, const std::string& sink) {
  return daemon.pactl({"get-sink-mute", sink}).output.find("yes") != std::string::npos;
}

TEST_F(PulseTest, MutingTakesEveryOtherStreamAndStopGivesThemBack) {
  auto tone = daemon->playTone(kTone);
  ASSERT_TRUE(eventually([&] { return daemon->streamSinks().size() == 1; }));
  makeTap();
  tap->start(true);

  // Taken before the user's volume, at full level; the speakers are silent.
  EXPECT_TRUE(allOn(*daemon, isTapSink, 1));
  ASSERT_TRUE(eventually([&] { return peakNear(kTone, 0.01f); }));
  auto speakers = daemon->record("ci_sink.monitor", 3);
  ASSERT_GE(speakers.size(), 2u * 4800) << "parec heard less than 100 ms";
  EXPECT_LT(testing::peak(speakers), 1e-4f);

  // A program that starts playing later is taken too.
  auto later = daemon->playTone(kTone);
  EXPECT_TRUE(eventually([&] { return allOn(*daemon, isTapSink, 2); }));

  // Once the recording settled, the stamps rise with the sound. Its
  // placement moves back whenever an arrival shows the sound was captured
  // sooner than all recent ones did, which a busy machine may put off.
  EXPECT_TRUE(eventually([&] {
    auto times = stamps();
    return times.size() >= 100 && std::is_sorted(times.end() - 50, times.end());
  }));

  tap->stop();
  EXPECT_TRUE(allOn(*daemon, [](const std::string& sink) { return sink == "ci_sink"; }, 2));
  auto sinks = daemon->sinks();
  EXPECT_EQ(std::count_if(sinks.begin(), sinks.end(), isTapSink), 0);
  // Two tones of one pitch add up to anything between silence and twice the
  // level, as their phases fall: the speakers are checked with one.
  later.reset();
  ASSERT_TRUE(eventually([&] { return daemon->streamSinks().size() == 1; }));
  EXPECT_NEAR(testing::peak(daemon->record("ci_sink.monitor", 3)), kTone, 0.01f);
  tap->stop();  // twice changes nothing
}

TEST_F(PulseTest, OutputVolumeAndMuteBecomeTheGainInTheSound) {
  auto tone = daemon->playTone(kTone);
  makeTap();
  tap->start(true);
  ASSERT_TRUE(eventually([&] { return peakNear(kTone, 0.01f); }));

  ASSERT_EQ(daemon->pactl({"set-sink-volume", "@DEFAULT_SINK@", "50%"}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return peakNear(0.25f * kTone, 0.02f * 0.25f * kTone); }));
  ASSERT_EQ(daemon->pactl({"set-sink-mute", "@DEFAULT_SINK@", "1"}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return peakNear(0.0f, 1e-6f); }));
  ASSERT_EQ(daemon->pactl({"set-sink-mute", "@DEFAULT_SINK@", "0"}).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return peakNear(0.25f * kTone, 0.02f * 0.25f * kTone); }));

  // The gain reaches the sound just before the level is reported, in the
  // same task: once that task ended, the report is there.
  tap->volumeQueue().waitUntilIdle();
  auto seen = levels();
  ASSERT_FALSE(seen.empty());
  EXPECT_NEAR(seen.back().volume, 0.5f, 1e-4f);
  EXPECT_FALSE(seen.back().muted);
  EXPECT_TRUE(seen.back().settable);
  // Stop gives back the level the session began with, the user's own
  // changes included.
  tap->stop();
  EXPECT_NEAR(pactlVolume(*daemon, "ci_sink"), 1.0, 1e-4);
}

TEST_F(PulseTest, SwitchOfDefaultOutputMovesTheListeners) {
  ASSERT_TRUE(daemon->addNullSink("headphones"));
  makeTap();
  tap->start(false);
  ASSERT_EQ(daemon->pactl({"set-default-sink", "headphones"}).exitCode, 0);
  auto headphones = system->defaultOutput();
  ASSERT_TRUE(headphones);
  EXPECT_TRUE(eventually([&] {
    auto seen = levels();
    return !seen.empty() && seen.back().device == *headphones;
  }));
  // The new output's volume is now listened to.
  ASSERT_EQ(daemon->pactl({"set-sink-volume", "headphones", "40%"}).exitCode, 0);
  EXPECT_TRUE(eventually([&] {
    auto seen = levels();
    return seen.back().device == *headphones && std::fabs(seen.back().volume - 0.4f) < 1e-3f;
  }));
  // And the old one's is not: a change there is reported by nothing.
  const std::size_t before = levels().size();
  ASSERT_EQ(daemon->pactl({"set-sink-volume", "ci_sink", "30%"}).exitCode, 0);
  tap->volumeQueue().waitUntilIdle();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tap->volumeQueue().waitUntilIdle();
  EXPECT_EQ(levels().size(), before);
  tap->stop();
}

TEST_F(PulseTest, MacLevelIsWrittenAndGivenBackAtStop) {
  makeTap();
  tap->start(false);
  tap->setMacLevel(MacVolume{0.3f, true, 0, true});
  tap->volumeQueue().waitUntilIdle();
  EXPECT_NEAR(pactlVolume(*daemon, "ci_sink"), 0.3, 1e-3);
  EXPECT_TRUE(pactlMuted(*daemon, "ci_sink"));
  tap->setMacLevel(MacVolume{0.6f, false, 0, true});
  tap->volumeQueue().waitUntilIdle();
  EXPECT_NEAR(pactlVolume(*daemon, "ci_sink"), 0.6, 1e-3);
  tap->stop();
  EXPECT_NEAR(pactlVolume(*daemon, "ci_sink"), 1.0, 1e-4);
  EXPECT_FALSE(pactlMuted(*daemon, "ci_sink"));
}

TEST_F(PulseTest, VolumeIsSetKeepingTheBalance) {
  ASSERT_EQ(daemon->pactl({"set-sink-volume", "ci_sink", "80%", "40%"}).exitCode, 0);
  auto device = system->defaultOutput();
  ASSERT_TRUE(device);
  EXPECT_NEAR(*system->volume(*device), 0.8f, 1e-3f);
  ASSERT_TRUE(system->setVolume(*device, 0.5f));
  const std::string text = daemon->pactl({"get-sink-volume", "ci_sink"}).output;
  EXPECT_NE(text.find("front-left: 32768"), std::string::npos) << text;
  EXPECT_NE(text.find("front-right: 16384"), std::string::npos) << text;
  EXPECT_FALSE(system->setVolume(*device, std::nanf("")));
  EXPECT_FALSE(system->volume(0));  // 0 names no device
  auto outputs = system->outputs();
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].uid, "ci_sink");
  EXPECT_FALSE(outputs[0].airPlay);
}

// A run killed while it mutes this computer: the next launch gives the sound
// back before any cast.
TEST_F(PulseTest, LaunchRepairsWhatAKilledRunLeft) {
  auto tone = daemon->playTone(kTone);
  ASSERT_TRUE(eventually([&] { return daemon->streamSinks().size() == 1; }));
  testing::TempDir dir;
  testing::BackgroundProcess holder({testing::buildPath("tests/capture/pulse/pulse_tap_holder"), daemon->server()}, dir / "holder.log");
  ASSERT_TRUE(eventually([&] { return allOn(*daemon, isTapSink, 1); }));
  kill(holder.pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return !holder.running(); }));
  // Nothing has come to repair it yet.
  ASSERT_TRUE(allOn(*daemon, isTapSink, 1));

  std::string whyNot;
  auto launched = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
  ASSERT_TRUE(launched) << whyNot;
  EXPECT_TRUE(allOn(*daemon, [](const std::string& sink) { return sink == "ci_sink"; }, 1));
  auto sinks = daemon->sinks();
  EXPECT_EQ(std::count_if(sinks.begin(), sinks.end(), isTapSink), 0);
  EXPECT_NEAR(testing::peak(daemon->record("ci_sink.monitor", 3)), kTone, 0.01f);

  // A cast of this run takes the sound and gives it back as usual.
  makeTap();
  tap->start(true);
  EXPECT_TRUE(eventually([&] { return peakNear(kTone, 0.01f); }));
  tap->stop();
  EXPECT_TRUE(allOn(*daemon, [](const std::string& sink) { return sink == "ci_sink"; }, 1));
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

TEST_F(PulseTest, StopRacesVolumeEventsFromTheServer) {
  auto tone = daemon->playTone(kTone);
  makeTap();
  tap->start(true);
  auto device = system->defaultOutput();
  ASSERT_TRUE(device);
  std::atomic<bool> stopped = false;
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stopped; ++i) system->setVolume(*device, i % 2 ? 0.3f : 0.6f);
  });
  ASSERT_TRUE(eventually([&] { return levels().size() >= 3; }));
  tap->stop();
  stopped = true;
  writer.join();
  EXPECT_TRUE(allOn(*daemon, [](const std::string& sink) { return sink == "ci_sink"; }, 1));
  auto sinks = daemon->sinks();
  EXPECT_EQ(std::count_if(sinks.begin(), sinks.end(), isTapSink), 0);
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

TEST_F(PulseTest, RestartedServerIsReachedAgainAndTheTapSetUpAgain) {
  auto tone = daemon->playTone(kTone);
  makeTap();
  tap->start(true);
  ASSERT_TRUE(eventually([&] { return peakNear(kTone, 0.01f); }));
  tone.reset();
  ASSERT_TRUE(daemon->restart());
  tone = daemon->playTone(kTone);
  // The tap's one-second poll finds the server again.
  EXPECT_TRUE(eventually([&] { return allOn(*daemon, isTapSink, 1); }));
  forget();
  EXPECT_TRUE(eventually([&] { return peakNear(kTone, 0.01f); }));
  tap->stop();
  EXPECT_TRUE(allOn(*daemon, [](const std::string& sink) { return sink == "ci_sink"; }, 1));
}

}  // namespace
}  // namespace pelorin
