// Sleep and wake of a live cast through logind: the fake login manager
// announces PrepareForSleep on a private system bus; the model's timers run
// on the virtual clock, the buses, the TV and the simulator do real I/O.
#include "model/session/session_fixture.h"
#include "platform/power/logind/logind_power.h"
#include "support/fake_login_manager.h"

namespace pelorin::testing {
namespace {

// Gives the cast session a real logind power service in place of the fixture's own, connected to
// the buses of the fake login manager.
class SessionSleepTest : public CastSessionTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    login = FakeLoginManager::start(whyNot);
    // Where the fake cannot be started the test is skipped with the reason, not failed.
    if (!login) GTEST_SKIP() << whyNot;
    powerService = std::make_shared<power::LogindPower>(
        queue, power::LogindPower::Buses{login->systemBusAddress(), login->sessionBusAddress()});
  }

  // Runs the queue without delivering pictures, for effects that arrive over the buses.
  bool until(const std::function<bool()>& done) { return queue.runUntil(done); }
  bool tvGotStop() const {
    return fake->waitFor([](const std::vector<CastWire::Message>& messages) {
      return std::any_of(messages.begin(), messages.end(), [](const CastWire::Message& m) {
        // The quotes are part of the search, so a longer word such as "STOPPED" does not match.
        return m.nameSpace == FakeCastReceiver::kReceiver && m.text && m.text->find("\"STOP\"") != std::string::npos;
      });
    });
  }

  std::unique_ptr<FakeLoginManager> login;
  // Written by an observer at the end of the teardown, since the state at that instant can no
  // longer be read afterwards.
  bool sleepHeldWhileTearingDown = false;
};

TEST_F(SessionSleepTest, SleepEndsTheCastBeforeLettingGoAndWakeResumesItWhenAsked) {
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumes" : "no resumes");
    // The second pass starts with a new TV and model. The old model goes first and gets a second
    // of virtual time before its TV is replaced.
    if (model) {
      model.reset();
      queue.advance(1s);
      fake = std::make_unique<FakeCastReceiver>(receiverOptions());
      fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
    }
    defaults.set("autoReconnect", resume);
    create();
    // The model holds sleep back as long as it follows it.
    ASSERT_TRUE(until([&] { return login->openInhibitors("sleep") == 1; }));
    startSelected();
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
    ASSERT_TRUE(until([&] { return login->openInhibitors("idle") == 1; }));
    EXPECT_EQ(login->inhibitors().back(),
              (FakeLoginManager::Inhibitor{"idle", "Orvanta", "Diffusion vidéo en direct vers la TV", "block", true}));

    sleepHeldWhileTearingDown = false;
    model->observe([&](CastModel::Property property) {
      // Fires when `stopping` turns false, the end of the teardown. The sleep inhibitor must still
      // be open then, or the computer could sleep before the TV was told to stop.
      if (property == CastModel::Property::stopping && !model->stopping()) {
        sleepHeldWhileTearingDown = login->openInhibitors("sleep") == 1;
      }
    });
    login->prepareForSleep(true);
    ASSERT_TRUE(until([&] { return login->openInhibitors("sleep") == 0; }));
    EXPECT_TRUE(sleepHeldWhileTearingDown);
    EXPECT_FALSE(model->holdsSession());
    EXPECT_EQ(model->liveSender(), nullptr);
    EXPECT_TRUE(tvGotStop());
    // The streaming activity ended with the session.
    ASSERT_TRUE(until([&] { return login->openInhibitors("idle") == 0; }));
    EXPECT_TRUE(model->reconnection().asleep);
    // With the setting on, the model stays busy and shows a pause; with it off, the cast is simply
    // over.
    EXPECT_EQ(model->busy(), resume);
    EXPECT_EQ(model->phase(), resume ? "Diffusion en pause" : "Prêt à diffuser");
    EXPECT_FALSE(model->error());

    const int connections = fake->connections();
    login->prepareForSleep(false);
    // The wake arrives by real I/O while the delay runs on the virtual clock. Moving the clock
    // before the model has noticed the wake would start the 3 s too late.
    ASSERT_TRUE(until([&] { return login->openInhibitors("sleep") == 1 && !model->reconnection().asleep; }));
    announceTV();
    // Stops at 2.999 s, where no attempt may have been made. The last millisecond below completes
    // the 3 s.
    queue.advance(3s - 1ms);
    EXPECT_EQ(fake->connections(), connections) << "no attempt sooner than 3 s after wake";
    queue.advance(1ms);
    if (resume) {
      ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
      EXPECT_EQ(fake->connections(), connections + 1);
      ASSERT_TRUE(until([&] { return login->openInhibitors("idle") == 1; }));
      EXPECT_EQ(telemetry->of("Cast.started").back().payload["resume"], true);
      stop();
      ASSERT_TRUE(until([&] { return login->openInhibitors("idle") == 0; }));
    } else {
      // Without the setting, even a minute after the wake must bring no connection.
      queue.advance(60s);
      EXPECT_EQ(fake->connections(), connections);
      EXPECT_FALSE(model->busy());
      EXPECT_EQ(login->openInhibitors("idle"), 0);
    }
    telemetry->sent.clear();
  }
}

}  // namespace
}  // namespace pelorin::testing
