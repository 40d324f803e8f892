// A Cast session of the model from the start button to the stop, against the
// fake receiver and the receiver simulator on loopback.
#include <thread>

#include "base/localized.h"
#include "model/session/session_fixture.h"
#include "platform/pointer/sim/sim_pointer_source.h"

namespace pelorin::testing {
namespace {

// Adds to the session fixture a record of the texts the model shows and a way to let long virtual
// times pass without losing the channel. The tests share one path: create() lists the TV,
// startSelected() spawns the start on the virtual queue, and the queue is then turned until a
// state is reached. runWithFrames() also feeds the capture pictures, while a plain
// queue.runUntil() feeds none, which is how a test holds a session just before its first picture.
class CastSessionRoadTest : public CastSessionTest {
 protected:
  // Needs the model, so it comes after create(), and before the start so that the first text is
  // caught. The observer belongs to one model: a test that creates another must call this again.
  // Streaming notifications count when the model is live at that moment, so the one for a stop
  // leaves becameLive alone.
  void watchTexts() {
    model->observe([this](CastModel::Property property) {
      if (property == CastModel::Property::phase) phases.push_back(model->phase());
      if (property == CastModel::Property::detail) details.push_back(model->detail());
      if (property == CastModel::Property::streaming && model->streaming()) ++becameLive;
    });
  }

  // Moves the virtual clock by whole seconds, keeping the heartbeat answered.
  // Steps of 3 s: a PONG is read at most two steps after its PING, well
  // within the channel's 12 s deadline.
  void advanceAnswering(int seconds) {
    // The last step is cut to what remains, so the total is exact: 59 s is nineteen steps of 3 s
    // and one of 2 s. The sync() after each step makes the channel read what the TV sent, its PONG
    // included, before the clock moves again.
    for (int moved = 0; moved < seconds;) {
      const int step = std::min(3, seconds - moved);
      queue.advance(std::chrono::seconds(step));
      sync();
      moved += step;
    }
  }
  std::size_t offersReceived() const { return fake->bodies(FakeCastReceiver::kWebrtc).size(); }

  // One entry for each notification, in order. A text announced twice appears twice, so comparing
  // the whole list also catches repeats.
  std::vector<std::string> phases, details;
  int becameLive = 0;
};

TEST_F(CastSessionRoadTest, StartReachesTheTVAndStopReleasesEverything) {
  create();
  watchTexts();
  // Generations are compared with this value rather than with fixed numbers: the start adds one,
  // the stop another, and a stop with nothing to end still adds one.
  const std::int64_t before = model->generation();
  auto started = startSelected();
  // No picture before the capture runs: each step shows its texts.
  ASSERT_TRUE(queue.runUntil([&] { return model->phase() == "Envoi de la première image…"; }));
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); })) << ::testing::PrintToString(phases);
  EXPECT_TRUE(started.done());
  EXPECT_TRUE(model->busy());
  EXPECT_EQ(model->phase(), "En direct sur Salon");
  EXPECT_EQ(model->detail(), "La source sélectionnée est partagée en 720p.");
  EXPECT_EQ(phases, (std::vector<std::string>{"Préparation", "Connexion à Salon", "Envoi de la première image…",
                                              "En direct sur Salon"}));
  EXPECT_EQ(details, (std::vector<std::string>{"Préparation de la source à partager…",
                                               "Vérification de la Chromecast, puis négociation de la vidéo…",
                                               "La Chromecast est prête. Démarrage de la capture…",
                                               "La source sélectionnée est partagée en 720p."}));
  EXPECT_EQ(model->generation(), before + 1);
  EXPECT_TRUE(model->reconnection().established);
  EXPECT_EQ(power->heldActivities(), std::vector<std::string>{"Diffusion vidéo en direct vers la TV"});
  // The application that answered is tried first next time.
  EXPECT_EQ(model->preferences().receiverApp(model->discovery().devices().front().id), kMirroringApp);
  // The simulator gets its pictures over real I/O, so the test waits for one before reading.
  // ASSERT, because front() on an empty list is undefined.
  ASSERT_TRUE(simulator.waitForFrames(0, 1));
  // A decoder joining here has no earlier picture to build on, so the first one must stand alone.
  EXPECT_TRUE(simulator.frames(0).front().keyFrame);

  auto started_ = telemetry->of("Cast.started");
  ASSERT_EQ(started_.size(), 1u);
  // The payload is compared as a whole object: a field added to the event fails here as surely as
  // a changed one.
  Json::Value expected(Json::objectValue);
  expected["target"] = "cast";
  expected["mode"] = "mirror";
  expected["screens"] = 1;
  expected["quality"] = "720p";
  expected["priority"] = "reactive";
  expected["soundOnTV"] = true;
  expected["textPercent"] = 100;
  expected["pointerPercent"] = 150;
  expected["placement"] = "right";
  expected["tvIsMain"] = false;
  expected["resume"] = false;
  EXPECT_EQ(started_.front().payload, expected) << started_.front().payload.toStyledString();
  EXPECT_FALSE(started_.front().value);

  // The live rates follow the receiver's ANSWER; the capture runs the session's picture.
  ASSERT_NE(model->liveAdaptive(), nullptr);
  EXPECT_EQ(model->castSummary()->negotiatedFrameRate, 60);

  // The fixture's stop() turns the queue until the model's stop has finished, so the checks below
  // see the state after the teardown, not during it.
  stop();
  EXPECT_FALSE(model->busy());
  EXPECT_FALSE(model->streaming());
  EXPECT_FALSE(model->stopping());
  EXPECT_FALSE(model->holdsSession());
  EXPECT_EQ(model->liveCapture(), nullptr);
  EXPECT_EQ(model->liveSender(), nullptr);
  EXPECT_EQ(model->phase(), "Prêt à diffuser");
  EXPECT_EQ(model->detail(), "Choisis ce que tu veux partager et ta Chromecast.");
  EXPECT_EQ(model->stats(), "");
  EXPECT_EQ(model->transportStats(), "");
  EXPECT_EQ(model->generation(), before + 2);
  EXPECT_TRUE(power->heldActivities().empty());
  EXPECT_FALSE(model->reconnection().request);
  EXPECT_TRUE(captureService->running().empty());
  // Must come before the count on the next line: it waits for the TV's own thread to read the
  // STOP, and counting first could find none.
  EXPECT_TRUE(tvReadStop());
  EXPECT_EQ(received("STOP"), 1u);

  auto ended = telemetry->of("Cast.ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended.front().payload["endReason"], "stop");
  EXPECT_EQ(ended.front().payload["target"], "cast");
  // Zero or more means a picture was sent; a session that ends without one reports -1.
  EXPECT_GE(ended.front().payload["secondsToFirstImage"].asDouble(), 0);
  EXPECT_EQ(ended.front().payload.size(), 11u);
  ASSERT_TRUE(ended.front().value);

  // A second stop finds nothing to end and sends no second event.
  stop();
  EXPECT_EQ(telemetry->of("Cast.ended").size(), 1u);
  EXPECT_EQ(model->generation(), before + 3);
}

// The chosen pointer size reaches the capture before it starts: above 100 %
// the capture draws the pointer itself, with the display as its region.
TEST_F(CastSessionRoadTest, ThePointerSizeIsConfiguredBeforeTheCaptureStarts) {
  // Set before create(), which copies the pointer source into the model's services; a later
  // assignment would not reach the sessions.
  pointer = std::make_shared<platform::SimPointerSource>();
  create();
  struct Case {
    std::int64_t percent;
    bool overlay;
  } cases[] = {{150, true}, {100, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    model->setCursorPercent(c.percent);
    // The count before the start is also the index of the stream this start opens: with no stream
    // yet it is 0, and the new one is record(0).
    const std::size_t first = captureService->streamCount();
    auto started = startSelected();
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
    ASSERT_NE(model->liveCapture(), nullptr);
    EXPECT_EQ(model->liveCapture()->followsCursor(), c.overlay);
    ASSERT_EQ(captureService->streamCount(), first + 1);
    // The two flags must be opposite. At 150 % the overlay follows the cursor and the stream hides
    // its own; at 100 % it is the reverse. Equal flags would show two pointers or none.
    EXPECT_EQ(captureService->record(first).configuration.showsCursor, !c.overlay);
    stop();
  }
}

TEST_F(CastSessionRoadTest, GuardsStartNothing) {
  create();
  auto first = startSelected();
  // Stops the first start in the middle of its negotiation, when the session is busy but not yet
  // live.
  ASSERT_TRUE(queue.runUntil([&] { return offersReceived() == 1; }));
  const std::int64_t generation = model->generation();

  // Busy: a second press does nothing at all.
  auto second = base::spawn(queue, model->start(model->discovery().devices().front()));
  queue.runUntilIdle();
  EXPECT_TRUE(second.done());
  EXPECT_EQ(model->generation(), generation);
  EXPECT_EQ(fake->connections(), 1);
  EXPECT_EQ(telemetry->of("Cast.started").size(), 1u);

  stop();
  // A TV that is not listed: nothing starts and nothing is shown.
  model->choose("ailleurs");
  // Read after choose(), so that the comparison below covers the refused start alone.
  const std::string phase = model->phase();
  auto third = startSelected();
  queue.runUntilIdle();
  EXPECT_TRUE(third.done());
  EXPECT_EQ(model->phase(), phase);
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(telemetry->of("Cast.started").size(), 1u);
}

TEST_F(CastSessionRoadTest, AStopDuringTheSourceWaitEndsQuietly) {
  create();
  // Keeps the start suspended while it asks for the sources, so the stop arrives before the TV has
  // been contacted.
  captureService->setLatency(platform::SimCaptureService::Call::content, 2s);
  auto started = startSelected();
  queue.runUntilIdle();
  EXPECT_EQ(model->phase(), "Préparation");
  stop();
  // Goes past the 2 s latency, so the late list of sources has its chance to wake the stopped
  // start. It must then finish without an error or a connection.
  queue.advance(3s);
  EXPECT_TRUE(started.done());
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->phase(), "Prêt à diffuser");
  EXPECT_EQ(fake->connections(), 0);
  EXPECT_TRUE(power->heldActivities().empty());
  EXPECT_FALSE(model->holdsSession());
}

TEST_F(CastSessionRoadTest, TheFirstPictureDeadlineFailsASessionWithoutPictures) {
  struct Case {
    const char* name;
    bool prompt;
    int seconds;
  };
  for (const Case& c : {Case{"at start", false, 60}, Case{"after the TV's prompt", true, 150}}) {
    SCOPED_TRACE(c.name);
    // Built by hand because create() makes its default receiver only when there is none. The
    // replies to LAUNCH must be set before the start.
    fake = std::make_unique<FakeCastReceiver>(receiverOptions());
    std::vector<Json::Value> replies;
    if (c.prompt) replies.push_back(FakeCastReceiver::launchStatus("USER_PENDING_AUTHORIZATION"));
    replies.push_back(FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1"));
    fake->onLaunch(kMirroringApp, replies);
    // The recorder outlives each case's model; without this the second case would count the first
    // one's Cast.ended too.
    telemetry->sent.clear();
    create();
    watchTexts();
    // The capture runs but is given no picture.
    auto started = startSelected();
    ASSERT_TRUE(queue.runUntil([&] { return model->phase() == "Envoi de la première image…"; }));
    if (c.prompt) {
      EXPECT_NE(std::find(phases.begin(), phases.end(), "Accepte la diffusion sur la TV…"), phases.end());
      EXPECT_NE(std::find(details.begin(), details.end(),
                          "Salon demande ton autorisation : réponds sur l’écran de la TV, avec sa télécommande."),
                details.end());
    }
    // Stops one second short of the deadline, at 59 s or 149 s, to show that the session has not
    // failed early.
    advanceAnswering(c.seconds - 1);
    EXPECT_FALSE(model->error());
    EXPECT_TRUE(model->busy());
    // A plain advance, without the PING of advanceAnswering(): the failure closes the session, and
    // sync() would then wait for a PONG that may not come.
    queue.advance(1s);
    ASSERT_TRUE(queue.runUntil([&] { return !model->busy(); }));
    EXPECT_EQ(model->error(), "La diffusion n’a pas produit sa première image en " + std::to_string(c.seconds) +
                                  " secondes. Vérifie la permission d’écran et réessaie.");
    EXPECT_FALSE(model->reconnecting());
    EXPECT_EQ(model->phase(), "Prêt à diffuser");
    EXPECT_TRUE(power->heldActivities().empty());
    auto ended = telemetry->of("Cast.ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.front().payload["secondsToFirstImage"], -1);
    // The model goes before the next case replaces the receiver it talks to, and the queue gets a
    // turn in between, the same order as in TearDown().
    model.reset();
    queue.advance(1s);
  }
}

TEST_F(CastSessionRoadTest, AReplacedSessionsCallbacksChangeNothingWhileForwardingGoesOn) {
  create();
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  std::shared_ptr<ScreenCapture> capture = model->liveCapture();
  ASSERT_NE(capture, nullptr);
  // Copies of the handlers, so the test can still call them once the session has ended and the
  // capture is released, as a late callback would.
  auto onStats = capture->onStats;
  auto onFrame = capture->onFrame;
  ASSERT_TRUE(onStats && onFrame);
  onStats(25, 2);
  EXPECT_EQ(model->stats(), "25 images encodées/s · 2 ignorées · 720p · cible lecture " +
                                std::to_string(model->liveAdaptive()->playoutDelay()) + " ms");

  // The session fails: its token is stale at once, its teardown comes next turn.
  model->failed("La TV ne répond plus.", model->generation(), CastFailureDisposition::end);
  EXPECT_EQ(model->error(), "La TV ne répond plus.");
  onStats(1, 1);
  // The old figures still stand, so the 1 and 1 just reported were dropped.
  EXPECT_NE(model->stats().find("25 images"), std::string::npos);
  // A later failure of the same session is dropped: the first one wins.
  model->failed("Autre chose.", model->generation() - 1, CastFailureDisposition::end);
  // generation() - 1 is the failed session's own number, since its failure had already raised the
  // generation by one.
  EXPECT_EQ(model->error(), "La TV ne répond plus.");

  // Pictures still reach that session's sender until the teardown.
  // Stamped after the capture's pictures, which carry the queue's clock.
  const std::size_t before = simulator.frames(0).size();
  bool forwarded = false;
  int sent = 0;
  EXPECT_TRUE(waitForEvent("a picture forwarded to the TV", [&] { return forwarded; }, [&] {
    // Each try gets a later stamp, 1.0 s ahead of the queue's clock, then 1.1 s, then 1.2 s. The
    // step does not turn the queue itself, so it does not set off the pending teardown.
    const auto pts = std::chrono::duration_cast<std::chrono::microseconds>(
        (queue.now() + 1s + sent++ * 100ms).time_since_epoch());
    onFrame(Bytes(2000, 0x42), pts.count(), true);
    forwarded = simulator.waitForFrames(0, before + 1, 500ms);
  }));

  // Now the queue turns and the teardown runs. Both flags are awaited because a session may stop
  // being busy while it is still stopping.
  ASSERT_TRUE(queue.runUntil([&] { return !model->busy() && !model->stopping(); }));
  EXPECT_FALSE(model->holdsSession());
  EXPECT_EQ(model->stats(), "");
  capture.reset();
  // Once released, the handlers hold nothing and do nothing.
  onStats(3, 3);
  EXPECT_EQ(model->stats(), "");
}

TEST_F(CastSessionRoadTest, ExactlyOneFirstPictureUnderConcurrentFrames) {
  create();
  watchTexts();
  startSelected();
  // The capture runs, but no picture was handed to it yet.
  ASSERT_TRUE(queue.runUntil([&] { return model->phase() == "Envoi de la première image…"; }));
  auto onFrame = model->liveCapture()->onFrame;
  std::vector<std::thread> threads;
  // Four threads hand over 25 pictures each, 100 in all. Each thread's first is a key frame, so
  // four candidates for the first picture race.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        onFrame(Bytes(600, static_cast<std::uint8_t>(t)), now.count(), i == 0);
      }
    });
  }
  // Joined before the queue turns, so whatever the threads posted to it is already waiting there.
  // The threads also use onFrame by reference and must end before it does.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(queue.runUntil([&] { return model->streaming(); }));
  // Drains what is left after the first live notification; a second one still queued would
  // otherwise escape the counts below.
  queue.runUntilIdle();
  EXPECT_EQ(becameLive, 1);
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "En direct sur Salon"), 1);
  ASSERT_TRUE(model->castSummary());
  EXPECT_TRUE(model->castSummary()->firstFrame);
}

}  // namespace
}  // namespace pelorin::testing
