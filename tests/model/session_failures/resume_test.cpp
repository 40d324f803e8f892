// Failures of a Cast session against real peers, the resume that follows,
// and sleep and wake: the model's timers on the virtual clock.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "base/localized.h"
#include "model/session/session_fixture.h"
#include "support/process.h"

namespace pelorin::testing {
namespace {

class SessionFailureTest : public CastSessionTest {
 protected:
  // The model is made only when there is none, so a test can call this again after a stop and
  // start another session on the same model.
  void goLive() {
    if (!model) create();
    startSelected();
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << " " << model->detail();
  }

  // A failure restarts the search and empties the list, and an attempt that does not find the TV
  // listed makes no connection. Tests therefore call this before the time of the attempt that
  // should succeed.
  void listTV() { announceTV(); }

  // A TV that is not the one to resume, listed on the current search: gone
  // once the search restarts.
  void listDecoy() {
    auto service = network.browser("_googlecast._tcp.")->announce("Cuisine");
    // The address belongs to a range reserved for documentation, so no real device answers there.
    service->completeResolution({dnssd::socketAddress("192.0.2.7")}, 8009,
                                dnssd::txtRecordFromEntries({"fn=Cuisine", "md=Chromecast", "ca=4101"}));
    // Any listed device ends this wait, so it proves that the decoy arrived only where the list
    // was empty before.
    ASSERT_TRUE(queue.runUntil([&] { return !model->discovery().devices().empty(); }));
  }

  // A new model and TV, for each case of a table.
  void fresh() {
    // The old model goes while its TV still exists; replacing the TV first would show that model a
    // lost connection.
    model.reset();
    queue.advance(1s);
    fake = std::make_unique<FakeCastReceiver>(receiverOptions());
    fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
    // The fixture holds these, not the model, so they would carry over: without the reset, a check
    // such as exactly one Cast.ended would fail from the second case on.
    telemetry->sent.clear();
    answerOptions = {};
    offers = 0;
  }

  // The whole text is compared with detail(), so a check against it also checks the delay the
  // model chose.
  static std::string nextAttempt(int seconds) {
    return "Nouvelle tentative dans " + std::to_string(seconds) + " s. Arrêter annule la reprise.";
  }
};

// A network of the test's own, whose loopback the test takes down and brings
// back. Entered before the fixture makes its peers, so that they, the model's
// connections and the threads made from here on all live in it; left last.
class OwnNetwork {
 protected:
  // The descriptor keeps hold of the network the thread came from, which the destructor needs to
  // go back.
  OwnNetwork() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    // unshare moves the calling thread alone; threads it creates later inherit the new network.
    // Without the needed privilege the call fails and entered_ stays false.
    entered_ = home_ >= 0 && ::unshare(CLONE_NEWNET) == 0;
    // A new network namespace starts with its loopback down, so nothing could connect on it before
    // this.
    ready_ = entered_ && setLoopback(true);
  }
  // Later tests on this thread would otherwise run in the private network. The descriptor is
  // closed last because setns still uses it.
  ~OwnNetwork() {
    if (entered_) ::setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
  }

  // The ip command works on the network of the thread that runs it. Call this only once entered_
  // is true: elsewhere, it would act on the loopback of the machine itself.
  static bool setLoopback(bool up) { return runProcess({"ip", "link", "set", "lo", up ? "up" : "down"}).exitCode == 0; }

  // Bytes our connections to `port` sent that the peer has not acknowledged:
  // what the system would still deliver once the network is back.
  static std::size_t unacknowledgedTo(int port) {
    // The table lists the IPv4 TCP sockets of the calling thread's own network, so this must be
    // read from a thread inside it.
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    std::size_t bytes = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      // Ports are in hexadecimal: 8009 reads 1F49. Matching the remote side picks our end of the
      // connection; the TV's end has the port as its local one.
      if (std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16) != port) continue;
      // The column holds the send queue, a colon and the receive queue, in hexadecimal:
      // 0000001F:00000000 adds 31 bytes. With no matching socket left, the sum stays zero.
      bytes += std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
    }
    return bytes;
  }

  bool ready_ = false;

 private:
  int home_;
  // Kept apart from ready_ because the thread must go back even when the loopback could not be
  // brought up.
  bool entered_ = false;
};

// Bases are built from left to right and destroyed in reverse. With the two swapped, the fixture
// would make its peers in the machine's network and outlive the private one.
class NetworkDownTest : protected OwnNetwork, public SessionFailureTest {};

// The network goes away mid-cast: the session fails and its teardown says
// goodbye into the void. What the old connection still holds is dropped, so
// once the network is back nothing of it reaches the TV, where a late STOP
// would end the resumed session.
TEST_F(NetworkDownTest, NothingTheOldConnectionHeldReachesTheResumedSession) {
  if (!ready_) GTEST_SKIP() << "needs a network namespace of its own (root, iproute2)";
  goLive();
  const int port = fake->port();
  ASSERT_TRUE(setLoopback(false));
  ASSERT_TRUE(runWithFrames([&] { return model->reconnecting() && settled(); })) << model->phase();
  EXPECT_EQ(model->endReason(), "tvUnreachable") << model->error().value_or("");
  ASSERT_EQ(model->detail(), nextAttempt(2));
  // One second of the two-second wait: no attempt has run yet, so whatever is counted next can
  // belong only to the old connection.
  queue.advance(1s);
  EXPECT_EQ(unacknowledgedTo(port), 0u) << "the system would deliver these once the network is back";

  ASSERT_TRUE(setLoopback(true));
  listTV();
  // This completes the two seconds, and the attempt finds the TV listed just before.
  queue.advance(1s);
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
  EXPECT_EQ(fake->connections(), 2);
  EXPECT_EQ(received("STOP"), 0u) << "the goodbye said into the void";
}

TEST_F(SessionFailureTest, ResumeAttemptsWaitTwoFourEightFifteenThenThirtySeconds) {
  goLive();
  fake->setReachable(false);
  ASSERT_TRUE(queue.runUntil([&] { return model->reconnecting() && settled(); }));
  EXPECT_TRUE(model->busy());
  EXPECT_FALSE(model->holdsSession());
  ASSERT_TRUE(model->error());
  EXPECT_EQ(model->endReason(), "tvUnreachable") << *model->error();
  EXPECT_EQ(model->phase(), "Reconnexion à Salon…");
  EXPECT_TRUE(model->discovery().devices().empty()) << "the search restarted";

  const int connections = fake->connections();
  // The last delay is there twice to show that the wait stops growing at 30 s.
  for (int wait : {2, 4, 8, 15, 30, 30}) {
    SCOPED_TRACE(wait);
    EXPECT_EQ(model->detail(), nextAttempt(wait));
    // The decoy is a marker. A new search empties the list, so one device 1 ms before the time
    // means that no attempt has run, and an empty list 1 ms later means that one has.
    listDecoy();
    queue.advance(std::chrono::seconds(wait) - 1ms);
    EXPECT_EQ(model->discovery().devices().size(), 1u) << "no attempt before its time";
    queue.advance(1ms);
    // The TV was not listed: the next attempt, with a new search.
    EXPECT_TRUE(model->discovery().devices().empty());
    EXPECT_TRUE(model->reconnecting());
  }
  // Six attempts went by without a connection, because none of them found the TV listed.
  EXPECT_EQ(fake->connections(), connections);
  // The count is five although six waits have run out, so it does not simply number the attempts.
  EXPECT_EQ(model->reconnection().attempts, 5);

  // The TV comes back: the next attempt resumes the same source.
  fake->setReachable(true);
  listTV();
  // The wait now pending is again the longest one, so the full 30 s must pass.
  queue.advance(30s);
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
  EXPECT_FALSE(model->reconnecting());
  EXPECT_EQ(model->reconnection().attempts, 0);
  EXPECT_TRUE(model->reconnection().established);
  auto started = telemetry->of("Cast.started");
  // The first start and the resume; the attempts that did not find the TV sent no Cast.started.
  // The resumed cast is still live, so only the lost one has a Cast.ended.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started.back().payload["resume"], true);
  EXPECT_EQ(telemetry->of("Cast.ended").size(), 1u);
}

TEST_F(SessionFailureTest, StopOrSwitchingResumesOffWhileWaitingEndsThePausedSession) {
  for (bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "stop" : "autoReconnect off");
    fresh();
    goLive();
    fake->resetConnection();
    ASSERT_TRUE(queue.runUntil([&] { return model->reconnecting() && settled(); }));
    ASSERT_EQ(model->detail(), nextAttempt(2));
    if (byStop) {
      stop();
    } else {
      model->setAutoReconnect(false);
      ASSERT_TRUE(queue.runUntil([&] { return !model->busy() && settled(); }));
      EXPECT_EQ(defaults.boolean("autoReconnect"), false);
      // Resumes are allowed again before the clock moves, so the quiet minute below shows that the
      // attempt was dropped and not just held back by the setting.
      model->setAutoReconnect(true);
    }
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->reconnecting());
    EXPECT_FALSE(model->reconnection().request);
    EXPECT_FALSE(model->reconnection().waiting);
    EXPECT_EQ(model->phase(), "Prêt à diffuser");
    // An attempt left over would find the TV and connect. Without the listing, the unchanged count
    // below would prove nothing.
    listTV();
    const int connections = fake->connections();
    queue.advance(60s);
    EXPECT_EQ(fake->connections(), connections) << "no attempt after the end";
    EXPECT_EQ(telemetry->of("Cast.ended").size(), 1u);
  }
}

// A stop while an attempt waits takes that attempt away, whether its time
// passes before the next start or not: the next session resumes again.
TEST_F(SessionFailureTest, ASessionStartedAfterAStopDuringTheWaitResumesAgain) {
  for (bool attemptTimePassed : {true, false}) {
    SCOPED_TRACE(attemptTimePassed ? "the stopped attempt's time passed" : "started before its time");
    fresh();
    goLive();
    fake->resetConnection();
    ASSERT_TRUE(queue.runUntil([&] { return model->reconnecting() && settled(); }));
    ASSERT_EQ(model->detail(), nextAttempt(2));
    stop();
    listTV();
    const int connections = fake->connections();
    // In the other case the new session starts while the two seconds of the stopped attempt are
    // still running, so a timer left behind would fire into it.
    if (attemptTimePassed) {
      queue.advance(2s);
      EXPECT_EQ(fake->connections(), connections) << "no attempt after the stop";
    }

    goLive();
    fake->resetConnection();
    ASSERT_TRUE(queue.runUntil([&] { return model->reconnecting() && settled(); }));
    EXPECT_EQ(model->phase(), "Reconnexion à Salon…");
    // Two seconds and not four: the attempts of the earlier session do not count for this one.
    EXPECT_EQ(model->detail(), nextAttempt(2));
    listTV();
    queue.advance(2s);
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase() << " " << model->detail();
    EXPECT_EQ(telemetry->of("Cast.started").back().payload["resume"], true);
  }
}

// One frame the encoder fails mid-session costs a frame, not the cast: the
// TV gets a key frame next. A failure that recovery cannot get past ends the
// cast with its message.
TEST_F(SessionFailureTest, OneLostFrameIsRecoveredAndOnlyALastingFailureEndsTheCast) {
  using encoder::sim::FrameScript;
  using encoder::sim::Outcome;
  goLive();
  ASSERT_TRUE(runWithFrames([&] { return simulator.frames(0).size() >= 10; }));
  letCaptureCatchUp();
  // This count is also an index. With N frames encoded and received, they stand at 0 to N - 1; the
  // scripted failure delivers none, so received[N] is the first frame after the loss. The capture
  // has to catch up first, or N would already be out of date.
  const std::size_t encoded = encoders->journal().frames.size();
  ASSERT_TRUE(simulator.waitForFrames(0, encoded));

  encoders->scriptFrames({FrameScript{.outcome = Outcome::failure}});
  ASSERT_TRUE(runWithFrames([&] { return simulator.frames(0).size() >= encoded + 5; }));
  EXPECT_TRUE(model->streaming());
  EXPECT_FALSE(model->error());
  const auto received = simulator.frames(0);
  EXPECT_TRUE(received[encoded].keyFrame) << "the frame after the lost one";
  // The key frame that opens the stream and the one that follows the loss.
  EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const auto& f) { return f.keyFrame; }), 2);

  // Ten failures in a row, so that the frames encoded to recover fail as well.
  encoders->scriptFrames(std::vector<FrameScript>(10, FrameScript{.outcome = Outcome::failure}));
  ASSERT_TRUE(runWithFrames([&] { return model->error() && settled(); })) << model->phase();
  EXPECT_EQ(model->error(), "Image H.264 invalide (" + std::to_string(encoder::kEncoderMalfunction) + ")");
  EXPECT_EQ(model->endReason(), "videoFormat");
  EXPECT_FALSE(model->streaming());
  // Unlike a lost connection, a video failure is not followed by a new attempt.
  EXPECT_FALSE(model->reconnecting());
}

TEST_F(SessionFailureTest, SleepTearsTheCastDownBeforeLettingGoAndWakeResumesAfterThreeSeconds) {
  goLive();
  bool letGoBeforeTheTeardownEnded = false;
  // Removed before the flag goes out of scope: the fixture's stop comes later.
  const auto observer = model->observe([&](CastModel::Property property) {
    if (property == CastModel::Property::stopping && !model->stopping()) {
      letGoBeforeTheTeardownEnded = power->letGo();
    }
  });
  ASSERT_TRUE(power->sleep());
  ASSERT_TRUE(queue.runUntil([&] { return power->letGo(); }));
  EXPECT_FALSE(letGoBeforeTheTeardownEnded);
  model->removeObserver(observer);
  EXPECT_FALSE(model->holdsSession());
  // The message crosses a real connection, so its arrival is waited for. Exactly one STOP is
  // expected from the whole teardown.
  EXPECT_TRUE(fake->waitFor([](const std::vector<CastWire::Message>& messages) {
    return std::count_if(messages.begin(), messages.end(), [](const CastWire::Message& m) {
             return m.nameSpace == FakeCastReceiver::kReceiver && m.text && m.text->find("\"STOP\"") != std::string::npos;
           }) == 1;
  }));
  EXPECT_EQ(model->phase(), "Diffusion en pause");
  EXPECT_EQ(model->detail(), "La même source sera reprise sur Salon. Arrêter annule la reprise.");
  EXPECT_TRUE(model->busy());
  EXPECT_TRUE(model->reconnecting());
  EXPECT_FALSE(model->error());
  EXPECT_TRUE(power->heldActivities().empty());
  auto ended = telemetry->of("Cast.ended");
  ASSERT_EQ(ended.size(), 1u);
  // The sleep is reported as a stop, not as tvUnreachable, the reason a lost connection gives.
  EXPECT_EQ(ended.front().payload["endReason"], "stop");

  // Nothing is tried while asleep.
  const int connections = fake->connections();
  // Four times the longest delay between attempts, so an attempt still scheduled would have run.
  queue.advance(120s);
  EXPECT_EQ(fake->connections(), connections);
  EXPECT_EQ(model->phase(), "Diffusion en pause");

  ASSERT_TRUE(power->wake());
  EXPECT_EQ(model->phase(), "Reconnexion à Salon…");
  EXPECT_EQ(model->detail(), nextAttempt(3));
  // The TV is listed well before the attempt is due, so the check 1 ms early shows that the model
  // waits for the time and not for the listing.
  listTV();
  queue.advance(3s - 1ms);
  EXPECT_EQ(fake->connections(), connections);
  queue.advance(1ms);
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
  EXPECT_EQ(fake->connections(), connections + 1);
  EXPECT_EQ(telemetry->of("Cast.ended").size(), 1u);
}

TEST_F(SessionFailureTest, SleepWithoutResumesEndsTheCastAndWakeOnlySearchesAgain) {
  defaults.set("autoReconnect", false);
  goLive();
  ASSERT_TRUE(power->sleep());
  ASSERT_TRUE(queue.runUntil([&] { return power->letGo(); }));
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->reconnection().request);
  EXPECT_EQ(model->phase(), "Prêt à diffuser");

  // With a device in the list, finding it empty after the wake shows that a new search began.
  listDecoy();
  ASSERT_TRUE(power->wake());
  EXPECT_TRUE(model->discovery().devices().empty()) << "the search restarted";
  EXPECT_EQ(model->phase(), "Prêt à diffuser");
  const int connections = fake->connections();
  queue.advance(60s);
  EXPECT_EQ(fake->connections(), connections);
}

TEST_F(SessionFailureTest, SleepWithNoSessionLetsGoAtOnce) {
  create();
  // Compared after the sleep: with no session to tear down, the generation must not change.
  const std::int64_t generation = model->generation();
  ASSERT_TRUE(power->sleep());
  queue.runUntilIdle();
  EXPECT_TRUE(power->letGo());
  EXPECT_TRUE(model->reconnection().asleep);
  EXPECT_EQ(model->generation(), generation);
  EXPECT_EQ(model->phase(), "Prêt à diffuser");
  ASSERT_TRUE(power->wake());
  EXPECT_FALSE(model->reconnection().asleep);
}

TEST_F(SessionFailureTest, LiveFailuresShowTheirMessageAndResume) {
  enum class Fault { reset, pings, silent };
  struct Case {
    const char* name;
    Fault fault;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"TLS reset", Fault::reset, "La connexion à la Chromecast a été interrompue. Réessaie."},
      {"PINGs unanswered", Fault::pings, "La Chromecast ne répond plus"},
      {"RTCP silent", Fault::silent, "La TV ne répond plus au flux vidéo (RTCP)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    goLive();
    if (c.fault == Fault::reset) fake->resetConnection();
    if (c.fault == Fault::pings) {
      fake->setAnswerPings(false);
      // The PINGs go unanswered on the virtual clock until the heartbeat
      // check that finds the last PONG too old (every 5 s, dead after 12 s).
      queue.advance(15s);
    }
    // The simulator goes quiet while the channel to the fake TV stays up, so only the video
    // stream's side can reveal this failure.
    if (c.fault == Fault::silent) simulator.setSilent(true);
    ASSERT_TRUE(runWithFrames([&] { return model->reconnecting() && settled(); }));
    EXPECT_EQ(model->error(), c.error);
    EXPECT_EQ(model->endReason(), "tvUnreachable");
    if (c.fault == Fault::pings) {
      EXPECT_EQ(received("STOP"), 0u) << "a channel failure leaves the receiver application running";
    }
    EXPECT_EQ(model->phase(), "Reconnexion à Salon…");
    EXPECT_EQ(model->detail(), nextAttempt(2));
    // Both faults are undone whichever one was set, since the resume needs a TV that answers.
    // fresh() does not reset the simulator, so its silence would also reach a later case.
    simulator.setSilent(false);
    fake->setAnswerPings(true);
    listTV();
    queue.advance(2s);
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
    EXPECT_EQ(telemetry->of("Cast.ended").front().payload["endReason"], "tvUnreachable");
  }
}

TEST_F(SessionFailureTest, ASmallerPictureRestartsAtOnceOrEndsWhenNothingFits) {
  struct Case {
    const char* name;
    const char* constraints;
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"720p fits", R"({"video":{"maxDimensions":{"width":1280,"height":720,"frameRate":"30"}}})", true},
      {"nothing fits", R"({"video":{"maxDimensions":{"width":320,"height":240,"frameRate":"30"}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // This comes after fresh(), which clears the answer options, and before the start whose OFFER
    // it answers.
    answerOptions.constraintsJson = c.constraints;
    create();
    // Starting at 1080p puts the picture above the limits of both cases.
    model->setQuality(*VideoQuality::fromRawValue("fullHD1080"));
    std::vector<std::string> phases;
    model->observe([&](CastModel::Property property) {
      if (property == CastModel::Property::phase) phases.push_back(model->phase());
    });
    startSelected();
    if (c.restarts) {
      ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << model->phase();
      // This phase has given way to the live one by now, so it is looked up among those recorded
      // on the way.
      EXPECT_NE(std::find(phases.begin(), phases.end(), "Cette TV demande une image plus petite : passage en 720p…"),
                phases.end());
      EXPECT_FALSE(model->error());
      EXPECT_EQ(model->quality().rawValue, "hd720");
      EXPECT_EQ(offers.load(), 2) << "the first ANSWER refused by the sender, the second taken";
      // The limit announced in the ANSWER is stored under the TV's id, and its width is the 1280
      // of the constraints above.
      auto limits = model->preferences().receiverLimits(model->discovery().devices().front().id);
      ASSERT_TRUE(limits);
      EXPECT_EQ(limits->maxWidth, 1280);
      // Two, although only one cast went live: the start that ended with the refused ANSWER sent
      // one too.
      EXPECT_EQ(telemetry->of("Cast.started").size(), 2u);
    } else {
      // At 320 by 240, 720p would not fit either, so the model ends the start and keeps no request
      // to resume.
      ASSERT_TRUE(runWithFrames([&] { return model->error() && !model->busy() && settled(); }));
      EXPECT_EQ(model->error(),
                "Le format vidéo dépasse les capacités annoncées par cette TV (1920 × 1080, 60 i/s). Essaie le "
                "réglage 720p.");
      EXPECT_EQ(model->endReason(), "videoFormat");
      EXPECT_FALSE(model->reconnecting());
      EXPECT_FALSE(model->reconnection().request);
    }
  }
}

}  // namespace
}  // namespace pelorin::testing
