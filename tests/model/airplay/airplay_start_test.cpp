// The model's AirPlay road on the virtual clock: the start waits for the
// user's mirroring, goes live once the TV is linked and the canvas shows its
// picture, survives a lost link, restarts an interrupted capture, takes live
// changes, ends in the teardown's order and watches the TV afterwards; and
// each way the start fails.
#include <cmath>

#include "base/localized.h"
#include "displays/virtual_display_bridge.h"
#include "model/airplay/airplay_fixture.h"
#include "model/extended_screens.h"

namespace pelorin::testing {
namespace {

using Kind = platform::SimAirPlayReceiver::Kind;

// Plays AirPlay sessions step by step: a test builds a desktop, lists and chooses the TV, starts,
// then moves the virtual clock with until or pass while the simulated receiver stands for the
// user's mirroring. Results are read from the model and from around it: the capture service's
// streams, the transactions and removals WatchedDesktop tells, and the telemetry. desktop() has to
// run before the model is created, because it replaces the services the model is given. A start's
// task finishes while the session still waits for mirroring, so going live is awaited separately.
std::vector<std::string> steps(AirPlayLink link, double waited) {
  return AirPlay::instruction(link, "TV du salon", AirPlay::SystemVersion{}, waited).steps;
}

// Clears the lowest bit, then sets it and flips bit 30. Serials 6 and 7 both give 0x40000007, so
// two profile serials that differ only in the lowest bit share a canvas serial.
std::uint32_t canvasSerialFor(std::uint32_t profileSerial) { return (profileSerial & 0xFFFFFFFEu) ^ 0x40000001u; }

TEST_F(AirPlaySessionTest, AStartWaitsForTheMirroringGoesLiveSurvivesALostLinkAndEndsInOrder) {
  desktop();
  withAirPlayTV(2);
  EXPECT_EQ(model->mode(), CastMode::extended);
  const std::uint32_t serial = profileSerial();
  std::vector<std::string> phases;
  std::optional<base::TimePoint> linkedAt;
  // The observer is removed when this result is destroyed, so it has to be kept in a local for as
  // long as the phases are recorded.
  auto observed = observing([&](CastModel::Property property) {
    if (property == CastModel::Property::phase) phases.push_back(model->phase());
    // Only the first end of the waiting while the model is busy is kept. The later loss and return
    // of the link must not move it, since the reported waitSeconds is compared with this moment.
    if (property == CastModel::Property::airPlayWaiting && !model->airPlayWaiting() && !linkedAt && model->busy()) {
      linkedAt = queue.now();
    }
  });
  // The canvas window, and one other, as the capture lists them.
  captureService->setWindows({{.windowID = kFirstCanvasWindow, .title = "Orvanta", .onScreen = true},
                              {.windowID = 77, .title = "Notes", .onScreen = true}});

  const base::TimePoint started = queue.now();
  auto starting = startSelected();
  EXPECT_EQ(model->detail(), "Préparation de la source à partager…");
  ASSERT_TRUE(until([&] { return starting.done(); }, 10)) << model->phase() << model->error().value_or("");
  ASSERT_FALSE(model->error());

  const auto signals = telemetry->of("Cast.started");
  ASSERT_EQ(signals.size(), 1u);
  Json::Value expected(Json::objectValue);
  expected["target"] = "airplay";
  expected["family"] = "appletv";
  expected["mode"] = "extended";
  expected["screens"] = 2;
  expected["quality"] = "1080p";
  expected["soundOnTV"] = true;
  expected["textPercent"] = 100;
  expected["pointerPercent"] = 150;
  // The payload is compared as a whole, so an extra field fails as surely as a missing or
  // different one.
  EXPECT_EQ(signals[0].payload, expected);

  // Waiting for the user: the steps, the capture at 10 images/s into the canvas.
  EXPECT_EQ(phases.front(), "Préparation");
  EXPECT_TRUE(model->airPlayWaiting());
  EXPECT_EQ(model->phase(), "À toi : lance la recopie AirPlay");
  EXPECT_EQ(model->airPlayInstruction(), steps(AirPlayLink::waiting, 0));
  EXPECT_EQ(model->detail(), model->airPlayInstruction().front());
  EXPECT_TRUE(model->airPlayHelp().empty());
  EXPECT_FALSE(model->streaming());

  const auto made = virtualDisplays();
  // Two screens were asked for and the canvas is a virtual display as well, which makes three.
  // liveDisplayIDs holds the two screens alone, and the canvas is told apart by its model number
  // 2.
  ASSERT_EQ(made.size(), 3u);
  const auto canvas = std::find_if(made.begin(), made.end(), [](const auto& d) { return d.model == 2; });
  ASSERT_NE(canvas, made.end());
  const auto descriptor = screens->descriptorOf(canvas->id);
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->name, AirPlay::canvasName());
  EXPECT_EQ(descriptor->vendor, AirPlay::ownVendor);
  EXPECT_EQ(descriptor->serial, canvasSerialFor(serial));
  EXPECT_EQ(canvas->mode->pixelWidth, 1920);
  ASSERT_EQ(model->liveDisplayIDs().size(), 2u);
  EXPECT_EQ(model->liveDisplayIDs().at(0), made.at(0).id);

  auto capture = model->liveCapture();
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->pictureSink, model->airPlaySession()->presenter());
  ASSERT_TRUE(capture->excludedWindow);
  EXPECT_EQ(capture->excludedWindow->windowID, kFirstCanvasWindow);
  ASSERT_EQ(model->filters().size(), 2u);
  for (const auto& filter : model->filters()) {
    // One filter per screen, each leaving out exactly one window: the Notes window, number 77, was
    // listed too and must remain in the picture.
    ASSERT_EQ(filter.excludedWindows.size(), 1u);
    EXPECT_EQ(filter.excludedWindows[0].windowID, kFirstCanvasWindow);
  }
  // The pointer overlay was configured (its lock is its own).
  EXPECT_EQ(capture->cursor()->regions(), CastModel::pointerRegions(*model->livePlan(), model->liveDisplayIDs()));
  ASSERT_EQ(captureService->running().size(), 2u);
  for (std::size_t index : captureService->running()) {
    EXPECT_EQ(captureService->record(index).configuration.minimumFrameInterval, base::MediaTime::make(1, 10));
    EXPECT_FALSE(captureService->record(index).configuration.capturesAudio);
  }

  // The help lines come after 45.5 s; the start's deadline does not cover
  // the user's wait.
  pass(45.3);
  EXPECT_TRUE(model->airPlayHelp().empty());
  pass(0.4);
  EXPECT_EQ(model->airPlayHelp(), AirPlay::instruction(AirPlayLink::waiting, kTVName, {}, 45.5).help);
  // Without this check two empty lists would satisfy the comparison above.
  EXPECT_FALSE(model->airPlayHelp().empty());
  pass(20);
  EXPECT_TRUE(model->busy());
  EXPECT_FALSE(model->error());

  // The user mirrors: the engine makes the TV mirror the canvas, the canvas
  // shows the picture, the session is live.
  ASSERT_TRUE(receiver->startMirroring(kTVName, Kind::entireScreen));
  ASSERT_TRUE(until([&] { return model->streaming(); })) << model->phase();
  EXPECT_TRUE(model->airPlayPresented());
  EXPECT_FALSE(model->airPlayWaiting());
  // Being live and the state of the link are awaited one after the other because the first does
  // not imply the second: a session can also go live while the TV mirrors another display.
  ASSERT_TRUE(until([&] { return model->airPlayLink() == AirPlayLink::mirroringCanvas; }));
  EXPECT_EQ(model->phase(), "En direct sur TV du salon · AirPlay");
  EXPECT_EQ(model->detail(), "Glisse une fenêtre vers la droite pour la déplacer sur la TV.");
  EXPECT_TRUE(model->airPlayInstruction().empty());
  EXPECT_TRUE(model->airPlayHelp().empty());
  EXPECT_FALSE(model->reconnecting());
  EXPECT_TRUE(model->reconnection().established);
  for (std::size_t index : captureService->running()) {
    EXPECT_EQ(captureService->record(index).configuration.minimumFrameInterval, base::MediaTime::make(1, 60));
  }
  ASSERT_TRUE(until([&] { return model->stats().find("images/s sur la toile") != std::string::npos; }, 3));
  EXPECT_NE(model->stats().find(" ignorées"), std::string::npos) << model->stats();

  // The link is lost and comes back: one disconnect, one capture restart
  // after 1 s, still live.
  const std::int64_t startsBefore = streamStarts();
  receiver->stopMirroring();
  ASSERT_TRUE(until([&] { return model->airPlayWaiting(); }));
  EXPECT_TRUE(model->streaming());
  EXPECT_EQ(model->phase(), "À toi : lance la recopie AirPlay");
  EXPECT_EQ(streamStarts(), startsBefore);
  pass(1.1);
  EXPECT_EQ(streamStarts(), startsBefore + 2) << "both streams restarted once";
  // Three more seconds without a link show that the loss causes a single restart and not one after
  // each further delay.
  pass(3);
  EXPECT_EQ(streamStarts(), startsBefore + 2);
  ASSERT_TRUE(receiver->startMirroring(kTVName, Kind::entireScreen));
  ASSERT_TRUE(until([&] { return model->airPlayLink() == AirPlayLink::mirroringCanvas; }));
  EXPECT_TRUE(model->streaming());
  // Read while the TV is mirrored, because the optional is dereferenced unchecked; the id is
  // compared after the stop with the one the model remembers.
  const DisplayId tvAgain = *receiver->tvDisplay();

  // The stop: capture first, then the mirroring undone with the window still
  // there, then the window closed before the displays go.
  std::vector<std::string> order;
  watched->onEvent = [&](const std::string& event) {
    // Each event records the state at its own moment. A display removed with the window still open
    // gives plain "removed", and one removed too early gives "removed while capturing", so neither
    // matches the exact texts expected below.
    order.push_back(event + (captureService->running().empty() ? "" : " while capturing") +
                    (canvasWindowClosed() ? " after the window" : ""));
  };
  stopOnTheClock();
  // The callback writes into the local `order`, and the desktop outlives this test body, so it is
  // taken off before a later event can reach a dead vector.
  watched->onEvent = nullptr;
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "transaction");
  // Three removals: the two screens and the canvas.
  EXPECT_EQ(std::count(order.begin(), order.end(), "removed after the window"), 3);
  const auto firstRemoval = std::find(order.begin(), order.end(), "removed after the window");
  // Everything before the first removal has to be a bare "transaction", meaning that no stream was
  // running and the window was still open.
  EXPECT_TRUE(std::all_of(order.begin(), firstRemoval, [](const std::string& e) { return e == "transaction"; }));
  EXPECT_TRUE(virtualDisplays().empty());
  EXPECT_FALSE(model->airPlaySession());
  EXPECT_FALSE(model->airPlayWaiting());
  EXPECT_EQ(model->phase(), "Prêt à diffuser");

  const auto ended = telemetry->of("Cast.ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload["target"], "airplay");
  EXPECT_EQ(ended[0].payload["family"], "appletv");
  EXPECT_EQ(ended[0].payload["linkKind"], "canvas");
  EXPECT_EQ(ended[0].payload["disconnects"], 1);
  ASSERT_TRUE(linkedAt);
  // Both sides are whole seconds, rounded to the nearest: a link 66.4 s after the start is
  // reported as 66. The passes before the mirroring alone make 65.7 s.
  EXPECT_EQ(ended[0].payload["waitSeconds"].asInt64(), std::llround(base::seconds(*linkedAt - started)));

  // The system still mirrors to the TV: the watch says so until it stops.
  EXPECT_EQ(model->lastAirPlayTV(), std::make_pair(tvDevice.id, tvAgain));
  // The session is already gone here, so the answer comes from the model's watch over the
  // remembered TV and its display.
  EXPECT_TRUE(model->airPlayStillConnected());
  pass(10);
  EXPECT_TRUE(model->airPlayStillConnected());
  receiver->stopMirroring();
  pass(2);
  EXPECT_FALSE(model->airPlayStillConnected());
}

TEST_F(AirPlaySessionTest, AFirstLinkToAnotherDisplayShowsItsStepAndGoesLiveOncePresented) {
  desktop();
  withAirPlayTV();
  auto starting = startSelected();
  ASSERT_TRUE(until([&] { return starting.done(); }, 10));
  // The engine's own report, as when the system mirrors another display.
  model->airPlaySession()->onLink(AirPlayLink::mirroringOther, kTVName);
  EXPECT_EQ(model->phase(), "En direct sur TV du salon · AirPlay");
  EXPECT_EQ(model->detail(), "TV du salon recopie un autre écran.");
  EXPECT_EQ(model->airPlayInstruction(), steps(AirPlayLink::mirroringOther, 0));
  EXPECT_FALSE(model->airPlayWaiting());
  // Live once the canvas shows a picture.
  ASSERT_TRUE(until([&] { return model->streaming(); })) << model->airPlayPresented();
}

// X11 lists no override-redirect window, so the capture never lists the
// canvas: it is left out of every stream by its number all the same.
TEST_F(AirPlaySessionTest, TheCanvasWindowIsLeftOutOfTheCaptureEvenWhenTheSystemDoesNotListIt) {
  desktop();
  withAirPlayTV(2);
  // The canvas is deliberately absent from this list, so its exclusion below can only come from
  // its window number.
  captureService->setWindows({{.windowID = 77, .title = "Notes", .onScreen = true}});
  auto starting = startSelected();
  ASSERT_TRUE(until([&] { return starting.done(); }, 10)) << model->error().value_or("");
  auto capture = model->liveCapture();
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->excludedWindow);
  EXPECT_EQ(capture->excludedWindow->windowID, kFirstCanvasWindow);
  ASSERT_EQ(model->filters().size(), 2u);
  for (const auto& filter : model->filters()) {
    ASSERT_EQ(filter.excludedWindows.size(), 1u);
    EXPECT_EQ(filter.excludedWindows[0].windowID, kFirstCanvasWindow);
  }
  for (std::size_t index : captureService->running()) {
    // The model's filters were checked above; this looks at the filter each running stream was
    // actually given.
    ASSERT_EQ(captureService->record(index).filter.excludedWindows.size(), 1u);
    EXPECT_EQ(captureService->record(index).filter.excludedWindows[0].windowID, kFirstCanvasWindow);
  }
  stopOnTheClock();
}

TEST_F(AirPlaySessionTest, InterruptedCaptureRestartsAfterOneTwoAndFourSecondsAndTheFourthEnds) {
  desktop();
  withAirPlayTV();
  auto starting = startSelected();
  ASSERT_TRUE(until([&] { return starting.done(); }, 10));
  ASSERT_TRUE(receiver->startMirroring(kTVName, Kind::entireScreen));
  ASSERT_TRUE(until([&] { return model->streaming(); }));

  const auto gone = platform::CaptureError::of(platform::kCaptureContentGone);
  auto interrupt = [&] {
    // The running stream is looked up at each interruption, so the helper does not depend on which
    // record a restart uses. One screen means exactly one stream.
    const auto running = captureService->running();
    ASSERT_EQ(running.size(), 1u);
    captureService->stopByItself(running.front(), gone);
    queue.runUntilIdle();
  };
  // Each delay is bracketed. For 2 s, nothing may start within 1.8 s, and one start must have come
  // by 2.1 s. The next interruption follows at once, so a restart that succeeded does not bring
  // the delay back to 1 s.
  for (const double delay : {1.0, 2.0, 4.0}) {
    SCOPED_TRACE(delay);
    const std::int64_t before = streamStarts();
    interrupt();
    pass(delay - 0.2);
    EXPECT_EQ(streamStarts(), before);
    pass(0.3);
    EXPECT_EQ(streamStarts(), before + 1);
  }
  EXPECT_TRUE(model->streaming());
  // The fourth interruption gets no delay: the error is expected without the clock being advanced.
  interrupt();
  queue.runUntilIdle();
  EXPECT_EQ(model->error(), "Capture interrompue : " + gone.description);
  EXPECT_FALSE(model->reconnecting()) << "an AirPlay session is never resumed";
}

TEST_F(AirPlaySessionTest, LiveChangesApplyTheLastOfABurstAndOnlyWhileLive) {
  desktop();
  withAirPlayTV(2);
  auto starting = startSelected();
  ASSERT_TRUE(until([&] { return starting.done(); }, 10));
  const TilePlan first = *model->livePlan();

  // While the session waits for the mirroring nothing changes.
  TileArrangement swapped = model->tileArrangement();
  swapped.hidden = {1};
  model->setTileArrangement(swapped);
  pass(1);
  EXPECT_EQ(*model->livePlan(), first);

  ASSERT_TRUE(receiver->startMirroring(kTVName, Kind::entireScreen));
  ASSERT_TRUE(until([&] { return model->streaming(); }));
  pass(6);
  // Counts completed transactions holding at least one mode call, so several screens changing mode
  // together count once. The list also holds the transactions of the start, hence the comparison
  // with an earlier count.
  auto modeTransactions = [&] {
    const auto all = screens->completedTransactions();
    return std::count_if(all.begin(), all.end(), [](const std::vector<platform::SimConfigureCall>& calls) {
      return std::any_of(calls.begin(), calls.end(), [](const platform::SimConfigureCall& call) {
        return call.kind == platform::SimConfigureCall::Kind::mode;
      });
    });
  };
  const auto modeTransactionsBefore = modeTransactions();

  // Three changes within 150 ms: only the last applies, in one transaction.
  using Hidden = decltype(TileArrangement::hidden);
  // The changes fall at 0, 40 and 80 ms. After the loop the clock stands at 120 ms and the next
  // advance brings it to 270 ms, 190 ms after the last change. The steps of pass, 100 ms each,
  // would be too coarse for this.
  for (const Hidden& hidden : std::vector<Hidden>{{0}, {}, {1}}) {
    TileArrangement next = model->tileArrangement();
    next.hidden = hidden;
    model->setTileArrangement(next);
    queue.advance(40ms);
  }
  queue.advance(150ms);
  queue.runUntilIdle();
  TileArrangement last = model->tileArrangement();
  EXPECT_EQ(model->livePlan()->arrangement, last);
  EXPECT_EQ(modeTransactions(), modeTransactionsBefore + 1);
  const auto frames = model->livePlan()->pictureFrames();
  EXPECT_EQ(model->liveCapture()->tileFrames(), frames);
  // The change has to reach the live plan, the tiles of the running capture and the request kept
  // for reconnection. In that request the arrangement follows while the quality stays as it was.
  EXPECT_EQ(model->reconnection().request->profile.arrangement, last);
  EXPECT_EQ(model->reconnection().request->profile.quality.rawValue, "fullHD1080");

  // A text size that needs no new mode: one transaction without modes, and
  // the capture keeps its tiles.
  const auto tilesBefore = model->liveCapture()->tileFrames();
  model->setReadability(DisplayReadability(125));
  pass(1);
  EXPECT_EQ(model->livePlan()->readability, DisplayReadability(125));
  EXPECT_EQ(model->liveCapture()->tileFrames(), tilesBefore);
}

TEST_F(AirPlaySessionTest, TheSoundChoiceGoesToTheRunningSession) {
  desktop();
  withAirPlayTV();
  auto starting = startSelected();
  ASSERT_TRUE(until([&] { return starting.done(); }, 10));
  // Sound on the TV has to be on at first, or the change below would prove nothing.
  ASSERT_TRUE(model->airPlaySession()->soundOnTV());
  model->setAudioOnTV(false);
  EXPECT_FALSE(model->airPlaySession()->soundOnTV());
  // The settings the TV imposes stay while its session runs.
  model->setScreenCount(4);
  EXPECT_EQ(model->screenCount(), 1);
}

TEST_F(AirPlaySessionTest, EachFailureOfTheStartEndsItWithItsTextAndLeavesNothing) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool byStart = false;  // permission refused: the start button would refuse
  };
  const platform::CaptureError refused("app.pelorin.capture", -3801, "La capture a été refusée.");
  const std::string configurationError =
      DisplayArrangement::ArrangementError::configuration(platform::kDisplayCannotComplete).errorDescription();
  // The arrange functions reach the fixture's members when they are called and not when this list
  // is built. Each therefore acts on the desktop made for its own case, and must run after
  // desktop() has replaced the previous one.
  std::vector<Case> cases{
      {"screen recording refused", [&] { access.setState(screen_access::SimScreenAccess::State::denied); },
       "Autorise d’abord l’enregistrement de l’écran pour Orvanta.", true},
      {"a stale canvas still closing",
       [&] {
         platform::VirtualDisplayDescriptor stale;
         stale.name = "Ancienne toile";
         stale.vendor = AirPlay::ownVendor;
         stale.product = 2;
         stale.serial = canvasSerialFor(profileSerial());
         // Held by the fixture, so the display stays online during the whole start. It carries the
         // vendor, product and serial that the new canvas would use.
         leftOver = screens->createVirtualDisplay(stale);
         leftOver->applySettings({false, 0, {{1920, 1080, 60}}});
       },
       "Le système termine la fermeture des écrans. Diffuse à nouveau dans un instant."},
      {"no display for the TV", [&] { screens->limitVirtualDisplays(1); }, "L’écran pour la TV n’a pas pu être créé. Réessaie."},
      {"configuration refused", [&] { screens->failNextComplete(platform::kDisplayCannotComplete); }, configurationError},
      {"the capture never sees the screens", [&] { watched->modesOff = true; }, "Le système a créé les écrans, mais la capture ne les voit pas. Réessaie."},
      {"capture start refused", [&] { captureService->failNext(platform::SimCaptureService::Call::start, refused); }, refused.description},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop();
    withAirPlayTV();
    std::vector<std::string> phases;
    auto observed = observing([&](CastModel::Property property) {
      if (property == CastModel::Property::phase) phases.push_back(model->phase());
    });
    c.arrange();
    const base::TimePoint started = queue.now();
    auto starting = c.byStart ? base::spawn(queue, model->start(tvDevice)) : startSelected();
    ASSERT_TRUE(until([&] { return model->error().has_value(); }, 20)) << model->phase();
    EXPECT_EQ(model->error(), c.error);
    EXPECT_EQ(phases.front(), "Préparation");
    // Time on the virtual clock, which until moves by 100 ms a step. Only lower bounds are
    // checked, and the limit of 20 s leaves room for the longest expected wait.
    const double waited = base::seconds(queue.now() - started);
    if (c.name == "a stale canvas still closing") { EXPECT_GE(waited, 3.0) << "30 waits of 100 ms"; }
    if (c.name == "the capture never sees the screens") { EXPECT_GE(waited, 7.0) << "70 passes"; }
    // The error can show before the teardown has finished, so what is left is examined only once
    // the model is neither busy nor stopping.
    ASSERT_TRUE(until([&] { return !model->busy() && !model->stopping(); }, 10));
    EXPECT_FALSE(model->reconnecting());
    EXPECT_FALSE(model->airPlaySession());
    EXPECT_TRUE(model->virtualDisplays().empty());
    // The stale display belongs to the test and must survive the failed start. In the other cases
    // nothing may stay online, including a display made before a later step failed: with a limit
    // of one, the screen and the canvas cannot both be made.
    EXPECT_EQ(virtualDisplays().size(), c.name == "a stale canvas still closing" ? 1u : 0u);
    EXPECT_FALSE(model->streaming());
    leftOver.reset();
    // The access state is not renewed by desktop(), so a refusal would carry over into the next
    // case.
    access.setState(screen_access::SimScreenAccess::State::granted);
    stopOnTheClock();
    // The observer's release calls the model through a raw pointer, so it has to happen before the
    // model is destroyed.
    observed.reset();
    model.reset();
  }
}

// Linux mirrors to no AirPlay TV by itself: unless the lab's fake TV or a
// simulated receiver plays the TV, a start makes, moves and sends nothing
// and says why.
TEST_F(AirPlaySessionTest, WithoutAnythingToPlayTheTVAStartChangesNothingAndSaysWhy) {
  const std::string lab = "app.pelorin.mac.lab", fakeName = "Fausse TV AirPlay (dev)";
  struct Case {
    std::string name;
    std::optional<std::string> identity, fakeSwitch;
    std::string tv;
    bool starts;
  };
  // A start needs all three: the lab's identity, the switch set to "1" and the fake TV's name. The
  // second, third and fourth cases each lack exactly one of them, and the first lacks all.
  for (const Case& c : std::vector<Case>{
           {"the normal build", "app.pelorin.mac", std::nullopt, kTVName, false},
           {"the normal build, fake switch on", "app.pelorin.mac", "1", fakeName, false},
           {"the lab without the fake switch", lab, std::nullopt, fakeName, false},
           {"the lab, a real TV", lab, "1", kTVName, false},
           {"the lab's fake TV", lab, "1", fakeName, true},
       }) {
    SCOPED_TRACE(c.name);
    desktop();
    // These settings belong between the two calls: desktop() resets airPlayServices and turns the
    // simulated receiver on, and listAirPlayTV creates the model.
    airPlayServices.simulatedReceiver = false;
    airPlayServices.bundleIdentifier = c.identity;
    airPlayServices.fakeSwitch = c.fakeSwitch;
    listAirPlayTV(1, c.tv);
    const std::string refusal =
        "Ce système ne peut pas recopier l’écran sur une TV AirPlay. Une TV Cast, elle, fonctionne.";
    // Said before any press, like every other reason a start is not possible.
    EXPECT_EQ(model->startUnavailableReason(), c.starts ? std::nullopt : std::optional(refusal));
    std::vector<std::string> events;
    watched->onEvent = [&](const std::string& event) { events.push_back(event); };
    const auto before = screens->display(mac);

    // start is called even where the reason above already refuses, to show that it refuses by
    // itself too.
    auto starting = base::spawn(queue, model->start(tvDevice));
    pass(2);
    if (c.starts) {
      EXPECT_TRUE(model->busy());
      EXPECT_FALSE(model->error());
      stopOnTheClock();
      // `events` ends with this turn of the loop while the desktop stays until the next one
      // replaces it, so the callback must go first.
      watched->onEvent = nullptr;
      model.reset();
      continue;
    }
    EXPECT_TRUE(starting.done());
    EXPECT_EQ(model->error(), refusal);
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(events.empty()) << "no transaction, no display made";
    // WatchedDesktop tells completed transactions and removals but not creations. A display made
    // and kept would leave `events` empty, so the displays online are checked as well.
    EXPECT_TRUE(virtualDisplays().empty());
    EXPECT_TRUE(canvases->windows().empty());
    EXPECT_EQ(screens->display(mac)->bounds, before->bounds);
    EXPECT_EQ(streamStarts(), 0);
    EXPECT_TRUE(telemetry->of("Cast.started").empty());
    watched->onEvent = nullptr;
    model.reset();
  }
}

TEST_F(AirPlaySessionTest, TheLabsSimulatedTVLeavesNoStatistics) {
  desktop();
  withAirPlayTV();
  CastDevice fake{"airplay:fake-dev", "Fausse TV AirPlay (dev)", "127.0.0.1", 7000, "", CastDevice::Kind::airplay};
  // The fake TV is handed to start directly while the ordinary one remains the chosen device. For
  // the ordinary TV the first test expects one signal at the start and one at the end.
  auto starting = base::spawn(queue, model->start(fake));
  ASSERT_TRUE(until([&] { return starting.done(); }, 10));
  // Shows that a session really began; without it, empty telemetry could simply mean a refused
  // start.
  EXPECT_TRUE(model->airPlayWaiting());
  stopOnTheClock();
  EXPECT_TRUE(telemetry->of("Cast.started").empty());
  EXPECT_TRUE(telemetry->of("Cast.ended").empty());
}

}  // namespace
}  // namespace pelorin::testing
