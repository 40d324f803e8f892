// The TV's volume and this computer's follow each other during a session:
// pactl moves the default sink and SET_VOLUME reaches the fake receiver; the
// receiver's reports move the sink, except echoes of what was just sent.
#include <cstdlib>
#include <thread>

#include "model/session/session_fixture.h"
#include "platform/audio/pulse/pulse_audio_system.h"
#include "support/event_wait.h"
#include "support/pulse_daemon.h"

namespace pelorin::testing {
namespace {

class VolumeFollowTest : public CastSessionTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    daemon = PulseDaemon::start(whyNot);
    if (!daemon) {
      if (whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
      FAIL() << whyNot;
    }
    std::shared_ptr<audio::PulseAudioSystem> pulse = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    ASSERT_TRUE(pulse) << whyNot;
    audioSystem = pulse;
  }

  // The default sink's volume in percent, as pactl reads it.
  int sinkPercent() const {
    auto result = daemon->pactl({"get-sink-volume", "ci_sink"});
    auto percent = result.output.find('%');
    if (result.exitCode != 0 || percent == std::string::npos) return -1;
    auto start = result.output.rfind(' ', percent);
    return std::atoi(result.output.substr(start + 1, percent - start - 1).c_str());
  }
  void setSink(int percent) const {
    ASSERT_EQ(daemon->pactl({"set-sink-volume", "ci_sink", std::to_string(percent) + "%"}).exitCode, 0);
  }
  // Serves the model until `done`.
  ::testing::AssertionResult serveUntil(const std::function<bool()>& done,
                                        std::source_location where = std::source_location::current()) {
    return waitForEvent(eventAwaitedAt(where), done, [&] { queue.runUntil(done, 200ms); });
  }
  void report(double level, bool muted = false) {
    Json::Value status = FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1");
    status["status"]["volume"]["level"] = level;
    status["status"]["volume"]["muted"] = muted;
    status["status"]["volume"]["controlType"] = "attenuation";
    fake->sendReceiver(status);
  }
  // The SET_VOLUME levels the TV got, in order.
  std::vector<double> levelsSent() const {
    std::vector<double> levels;
    for (const auto& body : fake->bodies(FakeCastReceiver::kReceiver)) {
      if (body["type"] == "SET_VOLUME" && body["volume"].isMember("level")) levels.push_back(body["volume"]["level"].asDouble());
    }
    return levels;
  }

  // The channel has read what the TV sent so far: it answers a PING sent after it.
  void sync() {
    auto pongs = [&] {
      std::size_t count = 0;
      for (const auto& body : fake->bodies(FakeCastReceiver::kHeartbeat)) count += body["type"] == "PONG";
      return count;
    };
    const std::size_t before = pongs();
    Json::Value ping(Json::objectValue);
    ping["type"] = "PING";
    fake->sendJson(FakeCastReceiver::kHeartbeat, ping);
    ASSERT_TRUE(queue.runUntil([&] { return pongs() > before; }));
  }

  std::unique_ptr<PulseDaemon> daemon;
};

TEST_F(VolumeFollowTest, TheTVAndTheComputerFollowEachOtherWithoutEchoes) {
  defaults.set("diagnosticsEnabled", true);
  setSink(80);
  create();
  auto started = startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
  ASSERT_TRUE(serveUntil([&] { return model->liveCapture()->audioTap() != nullptr; }));
  const std::string tv = model->discovery().devices().front().id;

  // The TV's first report, once the computer's level is known, starts the
  // steering: the computer takes the TV's level, kept for the end.
  ASSERT_TRUE(serveUntil([&] {
    report(0.5);
    return sinkPercent() == 50;
  })) << sinkPercent();
  EXPECT_EQ(model->preferences().volumeToRestore(tv)->level, 0.5);
  EXPECT_TRUE(levelsSent().empty());

  // The remote moves the TV: the sink follows.
  report(0.3);
  ASSERT_TRUE(serveUntil([&] { return sinkPercent() == 30; })) << sinkPercent();

  // pactl moves the sink: the TV is told.
  setSink(70);
  ASSERT_TRUE(serveUntil([&] { return !levelsSent().empty(); }));
  EXPECT_NEAR(levelsSent().back(), 0.70, 0.005);
  setSink(60);
  ASSERT_TRUE(serveUntil([&] { return levelsSent().size() == 2; }));
  EXPECT_NEAR(levelsSent().back(), 0.60, 0.005);

  // The TV's late report of 0.7 echoes what was sent within 2 s: the sink
  // stays; a report that is no echo moves it.
  report(0.7);
  sync();
  for (int i = 0; i < 5; ++i) {
    queue.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(sinkPercent(), 60);
  }
  report(0.42);
  ASSERT_TRUE(serveUntil([&] { return sinkPercent() == 42; })) << sinkPercent();
  EXPECT_EQ(levelsSent().size(), 2u) << "the computer's following sends nothing back";

  // With "diagnosticsEnabled" each decision that does something is logged.
  for (const char* line : {"Orvanta son : volume de la Chromecast → inchangé · curseur de l’ordinateur mis à 0.500",
                           "Orvanta son : volume changé sur la Chromecast (0.300), le curseur de l’ordinateur suit",
                           "Orvanta son : volume de la Chromecast → 0.700", "Orvanta son : volume de la Chromecast → 0.600",
                           "Orvanta son : volume changé sur la Chromecast (0.420), le curseur de l’ordinateur suit"}) {
    EXPECT_TRUE(waitUntil([&] { return log.contains(line); })) << line;
  }
  EXPECT_FALSE(log.contains("volume changé sur la Chromecast (0.700")) << "an echo is no change";

  stop();
  // The TV reads what the teardown sent on its own thread.
  ASSERT_TRUE(waitUntil([&] { return received("STOP") > 0; }));
  // The teardown gives the TV its volume from before the session, before
  // it stops the receiver application.
  EXPECT_NEAR(levelsSent().back(), 0.5, 1e-9);
  std::vector<std::string> types;
  for (const auto& body : fake->bodies(FakeCastReceiver::kReceiver)) types.push_back(body["type"].asString());
  const auto lastVolume = std::find(types.rbegin(), types.rend(), "SET_VOLUME");
  const auto firstStop = std::find(types.begin(), types.end(), "STOP");
  ASSERT_NE(lastVolume, types.rend());
  ASSERT_NE(firstStop, types.end());
  EXPECT_LT(std::distance(types.begin(), lastVolume.base()) - 1, std::distance(types.begin(), firstStop));
  EXPECT_FALSE(model->preferences().volumeToRestore(tv));
}

}  // namespace
}  // namespace pelorin::testing
