// The AirPlay session on the virtual clock: the simulated display server,
// canvas, pointer and sound, and the simulated receiver playing the system's
// side of the link (the TV's display, its sound output, the system's switch).
#include "airplay/airplay_session.h"

#include "session_rig.h"
#include "support/log_capture.h"

namespace pelorin {
namespace {

using namespace airplay_session_rig;
using namespace std::chrono_literals;
using platform::DisplayId;
using platform::SimConfigureCall;
using ::testing::ElementsAre;

// Plays the system's side in two moves, the TV first copying the computer's display and then being
// put back on it, and checks after each how often the session asked for a mirror step. The link
// list must match exactly, so an extra or repeated report fails the test too.
TEST(AirPlaySession, MirroringTheScreenEndsWithTheTVMirroringTheCanvasAfterOneMirrorStep) {
  SessionRig rig;
  rig.start();
  rig.advance(3s);
  // Waiting: the first ticks settle and send, then the window covers the canvas.
  EXPECT_TRUE(rig.links.empty());
  ASSERT_TRUE(rig.window());
  EXPECT_TRUE(rig.window()->visible);
  EXPECT_EQ(rig.window()->frame, rig.info(rig.canvas)->bounds);
  EXPECT_EQ(rig.session->shownOn(), rig.canvas);

  // The user mirrors the entire screen: the TV copies the computer's display.
  ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
  const DisplayId tv = *rig.receiver->tvDisplay();
  rig.queue.runUntilIdle();
  // The link is worked out here straight from the server's display list, before the clock moves
  // on, so it shows the state the session is about to find: a TV that copies a display other than
  // the canvas.
  EXPECT_EQ(AirPlay::link(tv, AirPlayArrangement::onlineDisplays(*rig.server), rig.canvas),
            AirPlayLink::mirroringOther);
  rig.advance(5s);
  EXPECT_EQ(rig.info(tv)->mirrorsId, rig.canvas);
  // The arguments are the copying display first, then the one it copies. A count of 1 rules out a
  // session that repeats the step on later ticks although the TV already mirrors the canvas.
  EXPECT_EQ(rig.mirrorSteps(tv, rig.canvas), 1);
  EXPECT_THAT(rig.links, ElementsAre(LinkReport{AirPlayLink::mirroringCanvas, "Salon"}));
  EXPECT_EQ(rig.window()->frame, rig.info(rig.canvas)->bounds);

  // The system puts the TV back on the computer's display: no second mirror
  // step is asked for this TV, the link is reported as it is.
  rig.server->mirror(tv, rig.mac);
  rig.advance(5s);
  EXPECT_EQ(rig.mirrorSteps(tv, rig.canvas), 1);
  EXPECT_THAT(rig.links, ElementsAre(LinkReport{AirPlayLink::mirroringCanvas, "Salon"},
                                     LinkReport{AirPlayLink::mirroringOther, "Salon"}));
}

// Two sessions cover the two sides of the rule. In the first the picture comes before the window,
// so its report has to wait for the placement; in the second the window had its time to be placed,
// and only the halt holds the report back.
TEST(AirPlaySession, TheFirstPictureIsReportedOnceWhenTheWindowIsPlacedAndNeverAfterHalt) {
  SessionRig rig;
  rig.start();
  rig.session->presenter()->present(picture(), base::MediaTime::invalid());
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.presented, 0);  // no window on screen yet
  rig.advance(2s);
  EXPECT_EQ(rig.presented, 1);
  // A second picture on the window already placed must leave the count at 1: the report belongs to
  // the first picture, not to each one.
  rig.session->presenter()->present(picture(), base::MediaTime::invalid());
  rig.advance(2s);
  EXPECT_EQ(rig.presented, 1);

  SessionRig halted;
  halted.start();
  halted.advance(2s);
  halted.session->halt();
  halted.session->presenter()->present(picture(), base::MediaTime::invalid());
  halted.advance(2s);
  EXPECT_EQ(halted.presented, 0);
}

TEST(AirPlaySession, ApplyLiveAppliesModesAtOnceAndThrowsTheTransactionsError) {
  SessionRig rig;
  rig.start();
  rig.advance(2s);
  // Copied by value from the second entry of the mode list. The width check below stops the test
  // early if the simulated list changes, since the last expectation relies on 1280.
  const DisplayMode smaller = rig.server->allModes(rig.mac)->at(1);
  ASSERT_EQ(smaller.width, 1280);
  // The failure is used up by one transaction: the first applyLive meets it, and the identical
  // call after the catch goes through.
  rig.server->failNextComplete(platform::kDisplayCannotComplete);
  // Caught by hand so that the error's value can be compared, not just its type. ADD_FAILURE runs
  // only when applyLive returns without throwing.
  try {
    rig.session->applyLive({}, {{rig.mac, smaller}});
    ADD_FAILURE() << "no error";
  } catch (const DisplayArrangement::ArrangementError& error) {
    EXPECT_EQ(error, DisplayArrangement::ArrangementError::configuration(platform::kDisplayCannotComplete));
  }
  rig.session->applyLive({}, {{rig.mac, smaller}});
  // Read with no clock step in between, which is what shows that the mode is applied within the
  // call and not at a later tick.
  EXPECT_EQ(rig.server->currentMode(rig.mac)->width, 1280);
}

TEST(AirPlaySession, EachTickGivesTheGuardZonesThatKeepThePointerOffTheCanvasUntilHalt) {
  SessionRig rig;
  rig.start();
  rig.advance(2s);
  ASSERT_NE(rig.guard, nullptr);
  const auto canvas = rig.info(rig.canvas)->bounds;
  const auto mac = rig.info(rig.mac)->bounds;
  // The centre of the canvas is well inside the forbidden zone, so the guard has to act whatever
  // it does at the edges.
  rig.pointer->setLocation(platform::DisplayPoint{canvas.x + canvas.width / 2, canvas.y + canvas.height / 2});
  // The guard works on its own queue with its own clock; advancing the rig's queue would not stand
  // in for this step.
  rig.guard->queue().advanceClock(8ms);
  auto at = rig.pointer->location();
  ASSERT_TRUE(at);
  // The pointer must land at least one point inside each edge of the main display. For a display
  // from 0 to 1920, x may be 1 to 1919.
  EXPECT_GE(at->x, mac.x + 1);
  EXPECT_LE(at->x, mac.maxX() - 1);
  EXPECT_GE(at->y, mac.y + 1);
  EXPECT_LE(at->y, mac.maxY() - 1);

  rig.session->halt();
  // Counted after the halt, so warps made while the guard was active do not matter. The pointer is
  // then put into the canvas again and given 40 ms, five times the 8 ms that were enough above; an
  // unchanged count means the guard left it there.
  const auto warps = rig.pointer->warps().size();
  rig.pointer->setLocation(platform::DisplayPoint{canvas.x + 10, canvas.y + 10});
  rig.guard->queue().advanceClock(40ms);
  EXPECT_EQ(rig.pointer->warps().size(), warps);
}

TEST(AirPlaySession, AnExtendedTVGetsTheWindowOnceItsBoundsHeldForASecondAndARefusedPlanIsLoggedOnce) {
  // Made before the rig so that it also sees what the session logs from its start on.
  testing::LogCapture log;
  SessionRig rig;
  rig.start();
  rig.advance(3s);
  // The system refuses the mirror step: the TV stays a desktop of its own.
  ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::extended));
  const DisplayId tv = *rig.receiver->tvDisplay();
  // Must be armed before the queue runs again, as it hits the next transaction to complete. Armed
  // later, the mirror step could already have succeeded and the TV would never be an extended
  // desktop.
  rig.server->failNextComplete(platform::kDisplayCannotComplete);
  rig.queue.runUntilIdle();

  // Step to the first report of the extended link.
  int steps = 0;
  while (rig.links.empty() && steps++ < 40) rig.queue.advance(100ms);
  ASSERT_THAT(rig.links, ElementsAre(LinkReport{AirPlayLink::extended, "Salon"}));
  EXPECT_EQ(rig.session->shownOn(), rig.canvas);
  rig.queue.advance(500ms);
  EXPECT_EQ(rig.session->shownOn(), rig.canvas);  // 0.5 s: not yet
  // Together with the 500 ms before, this makes one second since the report, and the window moves
  // from the canvas to the TV.
  rig.queue.advance(500ms);
  EXPECT_EQ(rig.session->shownOn(), tv);
  EXPECT_EQ(rig.window()->frame, rig.info(tv)->bounds);

  // A reconfiguration that changes nothing: the same plan is not tried again.
  rig.server->openReconfiguration(rig.mac);
  rig.server->closeReconfiguration(rig.mac);
  rig.advance(10s);
  EXPECT_EQ(rig.session->shownOn(), tv);
  const auto lines = log.lines();
  // Whole lines are compared and counted, so a second attempt at the refused plan during the ten
  // seconds above would give 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Orvanta AirPlay : disposition refusée par le système (configuration(1004))"),
            1);
  // A refused step does not count: the log shows the attempt, yet the number stays 0.
  EXPECT_EQ(rig.mirrorSteps(tv, rig.canvas), 0);
}

TEST(AirPlaySession, ATVThatLeavesIsReportedAsWaitingAndIsNewWhenItReturns) {
  SessionRig rig;
  rig.start();
  rig.advance(2s);
  ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
  rig.advance(5s);
  // Kept before the TV leaves, because the returning display may have another id and the steps are
  // added up over both.
  const DisplayId tv = *rig.receiver->tvDisplay();
  ASSERT_EQ(rig.session->link(), AirPlayLink::mirroringCanvas);

  rig.receiver->stopMirroring();
  rig.advance(5s);
  EXPECT_EQ(rig.session->tv(), std::nullopt);
  ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
  rig.advance(5s);
  const DisplayId again = *rig.receiver->tvDisplay();
  EXPECT_EQ(rig.info(again)->mirrorsId, rig.canvas);
  // A returning TV may be asked for a mirror step once more.
  EXPECT_EQ(rig.mirrorSteps(tv, rig.canvas) + (again == tv ? 0 : rig.mirrorSteps(again, rig.canvas)), 2);
  EXPECT_THAT(rig.links, ElementsAre(LinkReport{AirPlayLink::mirroringCanvas, "Salon"},
                                     LinkReport{AirPlayLink::waiting, std::nullopt},
                                     LinkReport{AirPlayLink::mirroringCanvas, "Salon"}));
}

// Follows the whole shutdown in its order: halt, stop transaction, closing the window, removing
// the canvas, then restoring the places. The system interferes twice on the way, once by mirroring
// again and once by moving the monitor and changing the main display's mode.
TEST(AirPlaySession, StopRetriesOnceWhenTheSystemMirrorsAgainAndTheRestorePutsTheComputerBack) {
  testing::LogCapture log;
  SessionRig rig(/*secondMonitor=*/true);
  rig.start();
  rig.advance(2s);
  ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
  rig.advance(5s);
  const DisplayId tv = *rig.receiver->tvDisplay();
  ASSERT_EQ(rig.info(tv)->mirrorsId, rig.canvas);

  rig.session->halt();
  // Halting twice on purpose: the second call must not disturb the stop that follows.
  rig.session->halt();
  auto stop = base::spawn(rig.queue, rig.session->stopTransaction());
  // Taken once the stop has been spawned, so the loop below waits for a transaction that completes
  // as the clock moves.
  const auto before = rig.server->completedTransactions().size();
  int steps = 0;
  while (rig.server->completedTransactions().size() == before && steps++ < 100) rig.queue.advance(50ms);
  ASSERT_EQ(rig.server->completedTransactions().size(), before + 1);
  EXPECT_NE(rig.info(tv)->mirrorsId, rig.canvas);
  // The system mirrors the canvas again before the stop looks: one retry.
  rig.server->mirror(tv, rig.canvas);
  rig.advance(8s);
  ASSERT_TRUE(stop.done());
  EXPECT_TRUE(log.contains("Orvanta AirPlay : arrêt incomplet, nouvel essai"));
  // One transaction for the first stop and one for the retry. The system's own mirroring in
  // between is not part of this count.
  EXPECT_EQ(rig.server->completedTransactions().size(), before + 2);
  EXPECT_NE(rig.info(tv)->mirrorsId, rig.canvas);

  rig.session->closeWindow();
  EXPECT_TRUE(rig.window()->closed);
  // Meanwhile the system moved the monitor, and mirroring gave the main
  // display another mode (as X11 sizes a copy like its master); the restore
  // puts both back.
  rig.server->moveDisplay(rig.monitor, {-2560, 200});
  // Copied before the mode is changed below, as it is the value the restore has to bring back. The
  // width check makes sure the two modes can be told apart.
  const DisplayMode own = *rig.server->currentMode(rig.mac);
  const DisplayMode smaller = rig.server->allModes(rig.mac)->at(1);
  ASSERT_NE(smaller.width, own.width);
  {
    // The change goes through a configuration of the server's own, not through the session, so the
    // session has to find out about it. The block ends the configuration's life before the restore
    // begins.
    platform::DisplayError error = platform::kDisplaySuccess;
    auto configuration = rig.server->beginConfiguration(error);
    ASSERT_TRUE(configuration);
    ASSERT_EQ(configuration->configureMode(rig.mac, smaller), platform::kDisplaySuccess);
    ASSERT_EQ(configuration->complete(platform::ConfigureOption::forAppOnly), platform::kDisplaySuccess);
  }
  // The canvas has to be gone first: the restore waits for it, and while it stays online the
  // places are left alone, as the next test shows.
  rig.canvasDisplay.reset();
  auto restore = base::spawn(rig.queue, rig.session->restoreMacPlaces());
  rig.advance(6s);
  ASSERT_TRUE(restore.done());
  // The monitor is measured from the main display: it had been moved to x -2560, y 200 and must be
  // back at 1440 to the right with the tops level. The checks after it pin the main display itself
  // to x 0.
  EXPECT_EQ(rig.info(rig.monitor)->bounds.x - rig.info(rig.mac)->bounds.x, 1440);
  EXPECT_EQ(rig.info(rig.monitor)->bounds.y - rig.info(rig.mac)->bounds.y, 0);
  EXPECT_EQ(rig.info(rig.mac)->bounds.x, 0);
  EXPECT_TRUE(rig.info(rig.mac)->main);
  EXPECT_EQ(rig.server->currentMode(rig.mac)->width, own.width);
  EXPECT_FALSE(log.contains("places des écrans de l’ordinateur non rétablies"));
}

TEST(AirPlaySession, TheRestoreLeavesThePlacesAloneWhenTheyFitNoMoreOrNeedNothing) {
  // The first case has nothing to put back. In the other two the monitor was moved, so there would
  // be work to do, but either the monitor is unplugged or the canvas is still there, and the
  // restore must then apply nothing.
  struct Case {
    const char* what;
    bool moveMonitor, unplugMonitor, canvasGone;
  } cases[] = {
      {"every display in place", false, false, true},
      {"a display unplugged", true, true, true},
      {"the canvas still online", true, false, false},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    SessionRig rig(/*secondMonitor=*/true);
    rig.start();
    rig.advance(3s);
    rig.session->halt();
    if (c.moveMonitor) rig.server->moveDisplay(rig.monitor, {-2560, 200});
    if (c.unplugMonitor) rig.server->removeDisplay(rig.monitor);
    if (c.canvasGone) rig.canvasDisplay.reset();
    rig.queue.runUntilIdle();
    // Taken after the changes above, so that only what the restore itself completes can raise the
    // count.
    const auto before = rig.server->completedTransactions().size();
    auto restore = base::spawn(rig.queue, rig.session->restoreMacPlaces());
    if (!c.canvasGone) {
      // 80 × 50 ms make 4 s, so at 3.9 s the restore must still be waiting. The 8 s after it take
      // it past the limit, where it gives up without a transaction.
      rig.advance(3900ms);  // waits 80 × 50 ms for our displays to go
      EXPECT_FALSE(restore.done()) << c.what;
    }
    rig.advance(8s);
    ASSERT_TRUE(restore.done()) << c.what;
    EXPECT_EQ(rig.server->completedTransactions().size(), before) << c.what;
    // Only the beginning of the message is looked for, so the refusal that ends in "non rétablies"
    // is covered along with other endings.
    EXPECT_FALSE(log.contains("places des écrans de l’ordinateur")) << c.what;
  }
}

TEST(AirPlaySession, AWindowTheSystemMovesOffItsDisplayIsTakenDownAndPlacedAgain) {
  SessionRig rig;
  rig.start();
  rig.advance(2s);
  ASSERT_TRUE(rig.window()->visible);
  rig.server->moveDisplay(rig.canvas, {5000, 0});
  rig.canvasService->screensChanged();
  // Runs only what the screen change has queued. The window must already be hidden here, before
  // the clock moves, and it is placed at the canvas's new bounds in the seconds that follow.
  rig.queue.runUntilIdle();
  EXPECT_FALSE(rig.window()->visible);
  EXPECT_EQ(rig.session->shownOn(), std::nullopt);
  rig.advance(3s);
  EXPECT_TRUE(rig.window()->visible);
  EXPECT_EQ(rig.window()->frame, rig.info(rig.canvas)->bounds);
  EXPECT_EQ(rig.session->shownOn(), rig.canvas);
}

TEST(AirPlaySession, ARefusedStopIsLoggedAndNotRetried) {
  testing::LogCapture log;
  SessionRig rig;
  rig.start();
  rig.advance(2s);
  ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
  rig.advance(5s);
  rig.session->halt();
  const auto before = rig.server->completedTransactions().size();
  // Only one completion fails. Had the session tried again, that attempt would have gone through
  // and raised the count checked at the end; the refused one does not count as completed.
  rig.server->failNextComplete(platform::kDisplayCannotComplete);
  auto stop = base::spawn(rig.queue, rig.session->stopTransaction());
  rig.advance(8s);
  ASSERT_TRUE(stop.done());
  EXPECT_TRUE(log.contains("Orvanta AirPlay : arrêt refusé par le système (configuration(1004))"));
  EXPECT_FALSE(log.contains("nouvel essai"));
  EXPECT_EQ(rig.server->completedTransactions().size(), before);
}

TEST(AirPlaySession, StoppingASessionThatNeverMirroredAppliesNothing) {
  SessionRig rig;
  rig.start();
  rig.advance(3s);
  rig.session->halt();
  const auto before = rig.server->completedTransactions().size();
  auto stop = base::spawn(rig.queue, rig.session->stopTransaction());
  // The clock does not move here: with no mirroring to undo, the stop has nothing to wait for and
  // must finish at once.
  rig.queue.runUntilIdle();
  EXPECT_TRUE(stop.done());
  EXPECT_EQ(rig.server->completedTransactions().size(), before);
}

// --- The lab fake TV ---

TEST(AirPlaySession, TheFakeTVNeedsTheLabIdentityAndTheSwitchExactlyOne) {
  // The value must be exactly "1": "true", "01", an empty value and no value are all refused. The
  // right value does not help either when the identity is absent or lacks the ".lab" ending.
  struct Case {
    std::optional<std::string> identity, value;
    bool allowed;
  } cases[] = {
      {"app.pelorin.mac.lab", "1", true},  {"app.pelorin.mac.lab", "true", false},
      {"app.pelorin.mac.lab", "01", false}, {"app.pelorin.mac.lab", "", false},
      {"app.pelorin.mac.lab", std::nullopt, false}, {"app.pelorin.mac", "1", false},
      {std::nullopt, "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AirPlaySession::fakeTVAllowed(c.identity, c.value), c.allowed)
        << c.identity.value_or("none") << " / " << c.value.value_or("none");
  }
}

// Picks out the fake TV by vendor and serial together, not by name, so that a test can check the
// name separately. A display list that cannot be read counts as empty.
std::vector<platform::DisplayInfo> fakeDisplays(platform::SimDisplayServer& server) {
  std::vector<platform::DisplayInfo> found;
  const auto online = server.onlineDisplayInfos();
  for (const auto& d : online.value_or(std::vector<platform::DisplayInfo>{})) {
    if (d.vendor == AirPlay::airPlayVendor && d.serial == 0x46414B45) found.push_back(d);
  }
  return found;
}

TEST(AirPlaySession, TheFakeTVComesAfterThreeSecondsMirrorsTheComputerAndIsThenMirroringTheCanvas) {
  SessionRig rig;
  rig.start(AirPlaySession::kFakeTVName, true, "app.pelorin.mac.lab", "1");
  // 2.9 s and then 0.2 s more enclose the three-second delay: nothing at 2.9 s, exactly one
  // display at 3.1 s.
  rig.advance(2900ms);
  EXPECT_TRUE(fakeDisplays(*rig.server).empty());
  rig.advance(200ms);
  auto fake = fakeDisplays(*rig.server);
  ASSERT_EQ(fake.size(), 1u);
  EXPECT_EQ(fake[0].name, AirPlaySession::kFakeTVName);
  EXPECT_EQ(rig.session->fakeTVID(), fake[0].id);
  rig.advance(10s);
  // The computer's display mirrored the fake TV; then the session made the
  // TV mirror the canvas.
  EXPECT_EQ(rig.mirrorSteps(rig.mac, fake[0].id), 1);
  EXPECT_EQ(rig.info(fake[0].id)->mirrorsId, rig.canvas);
  EXPECT_THAT(rig.links, ElementsAre(LinkReport{AirPlayLink::mirroringCanvas, AirPlaySession::kFakeTVName}));

  rig.session->halt();
  rig.session->removeFakeTV();
  rig.queue.runUntilIdle();
  EXPECT_TRUE(fakeDisplays(*rig.server).empty());
}

TEST(AirPlaySession, NoFakeTVAfterAnEarlyHaltOrForARealTV) {
  SessionRig early;
  early.start(AirPlaySession::kFakeTVName, true, "app.pelorin.mac.lab", "1");
  // Halts at 1 s, well before the fake TV is due. The further 10 s show that the pending timer no
  // longer creates it.
  early.advance(1s);
  early.session->halt();
  early.advance(10s);
  EXPECT_TRUE(fakeDisplays(*early.server).empty());
  EXPECT_EQ(early.session->fakeTVID(), std::nullopt);

  SessionRig real;
  // Identity and value are the ones that allow a fake TV; only the name differs, so the name alone
  // must keep it from being made.
  real.start("Salon", true, "app.pelorin.mac.lab", "1");
  real.advance(10s);
  EXPECT_TRUE(fakeDisplays(*real.server).empty());
}

TEST(AirPlaySession, AFakeTVThatCannotBeMadeIsLogged) {
  testing::LogCapture log;
  SessionRig rig;
  rig.server->setVirtualDisplaysAvailable(false);
  rig.start(AirPlaySession::kFakeTVName, true, "app.pelorin.mac.lab", "1");
  rig.advance(5s);
  EXPECT_TRUE(log.contains("Orvanta AirPlay : fausse TV non créée"));
  EXPECT_EQ(rig.session->fakeTVID(), std::nullopt);
}

// --- Sound ---

TEST(AirPlaySession, TheTVsSoundOutputIsMatchedByItsExactNameOnly) {
  // No session or clock is needed: airPlayOutput gets the sound system and the names as arguments,
  // and is called on the class itself.
  audio::SimAudioSystem sound;
  const auto add = [&](std::string name, bool airPlay, int streams = 1) {
    audio::SimAudioSystem::Device d;
    d.name = std::move(name);
    d.airPlay = airPlay;
    d.outputStreams = streams;
    return sound.addDevice(d);
  };
  const auto speakers = add("Haut-parleurs", false);
  const auto salon = add("  SALON\t", true);
  const auto salonTV = add("Salon TV", true);
  const auto copy = add("Chambre", false);
  const auto silent = add("Bureau", true, 0);
  const auto tvDisplay = add("LG OLED", true);
  (void)speakers;
  (void)silent;
  // The names are tried in their order, and a later one counts only when those before it match
  // nothing: "Cuisine" finds no output, so "LG OLED" is taken, while "Salon TV" wins over the "LG
  // OLED" that follows it.
  struct Case {
    std::vector<std::string> names;
    std::optional<audio::DeviceId> found;
  } cases[] = {
      {{"Salon"}, salon},                    // case and surrounding spaces do not count
      {{"salon tv"}, salonTV},
      {{"Salon T"}, std::nullopt},           // no containment either way
      {{"Salon TV du séjour"}, std::nullopt},
      {{"Chambre"}, std::nullopt},           // not an AirPlay output
      {{"Bureau"}, std::nullopt},            // no output stream
      {{"Cuisine", "LG OLED"}, tvDisplay},   // then the display's name
      {{"Salon TV", "LG OLED"}, salonTV},    // the expected name first
      {{"Cuisine"}, std::nullopt},           // no lone-candidate fallback
      {{"\n Salon"}, std::nullopt},          // line breaks are not trimmed
      {{" \t"}, std::nullopt},
  };
  (void)copy;
  for (const auto& c : cases) {
    EXPECT_EQ(AirPlaySession::airPlayOutput(sound, c.names), c.found) << c.names.front();
  }
}

TEST(AirPlaySession, TheSoundGoesToTheTVWhenItsOutputAppearsWithinTenSeconds) {
  struct Case {
    base::Duration soundAfter;
    bool switched;
  } cases[] = {{4s, true}, {11s, false}};
  for (const auto& c : cases) {
    SessionRig rig;
    rig.start("Salon", /*soundOnTV=*/true);
    rig.advance(2s);
    rig.receiver->addSoundDevice("Salon", c.soundAfter);
    ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
    // Long enough for the 11 s output to have appeared as well, so in that case the speakers stay
    // because the output came too late, not because it is missing.
    rig.advance(15s);
    EXPECT_EQ(rig.audio->defaultOutput(), c.switched ? rig.tvSound : rig.speakers) << base::seconds(c.soundAfter);

    // Both cases must end on the speakers: the switched one by being put back, the other by being
    // left alone. The result is read directly after the call, without running the queue.
    rig.session->halt();
    rig.session->restoreSound();
    EXPECT_EQ(rig.audio->defaultOutput(), rig.speakers);
  }
}

TEST(AirPlaySession, WithTheSoundOnTheComputerTheSystemsSwitchIsUndoneOnlyWithinThreeSeconds) {
  struct Case {
    base::Duration switchAfter;
    bool undone;
  } cases[] = {{2s, true}, {3s, true}, {5s, false}};
  // The limit itself still counts as within: a switch at exactly 3 s is undone, one at 5 s is kept
  // as the user's.
  for (const auto& c : cases) {
    SessionRig rig;
    rig.start("Salon", /*soundOnTV=*/false);
    rig.advance(2s);
    rig.receiver->addSoundDevice("Salon", 0s);
    // Makes the TV's output available before the TV arrives, so that the switch below has a device
    // to go to.
    rig.queue.runUntilIdle();
    // The TV arrives at a tick; the system's switch comes `switchAfter` later.
    ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
    rig.queue.advance(500ms);  // the next tick finds it
    ASSERT_TRUE(rig.session->tv());
    rig.receiver->switchDefaultOutput(c.switchAfter);
    // One second beyond the switch gives the session time to notice the change and undo it.
    rig.advance(c.switchAfter + 1s);
    EXPECT_EQ(rig.audio->defaultOutput(), c.undone ? rig.speakers : rig.tvSound) << base::seconds(c.switchAfter);

    // The session never routed the sound, but an AirPlay output goes at the end.
    rig.session->halt();
    rig.session->restoreSound();
    EXPECT_EQ(rig.audio->defaultOutput(), rig.speakers);
  }
}

TEST(AirPlaySession, TurningTheSoundOnTheTVOffAndOnFollowsTheUsersChoice) {
  SessionRig rig;
  rig.start("Salon", /*soundOnTV=*/true);
  rig.advance(2s);
  rig.receiver->addSoundDevice("Salon", 0s);
  ASSERT_TRUE(rig.receiver->startMirroring("Salon", Kind::entireScreen));
  rig.advance(3s);
  ASSERT_EQ(rig.audio->defaultOutput(), rig.tvSound);

  rig.session->setSoundOnTV(false);
  // setSoundOnTV only takes effect together with this call in the sequence tested, and the default
  // output is read straight after it, with no tick between.
  rig.session->soundChanged();
  EXPECT_EQ(rig.audio->defaultOutput(), rig.speakers);
  rig.session->setSoundOnTV(true);
  rig.session->soundChanged();
  EXPECT_EQ(rig.audio->defaultOutput(), rig.tvSound);

  // A non-AirPlay output the user picks stays when the sound goes off the TV.
  const auto headphones = rig.simAudio->addDevice({.name = "Casque"});
  rig.simAudio->userSetDefault(headphones);
  rig.session->setSoundOnTV(false);
  rig.session->soundChanged();
  // Lets reactions to the user's own choice of output run before looking, so a late switch back to
  // the speakers would be caught.
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.audio->defaultOutput(), headphones);
}

TEST(AirPlaySession, NothingCallsBackASessionThatIsGone) {
  SessionRig rig;
  rig.start(AirPlaySession::kFakeTVName, true, "app.pelorin.mac.lab", "1");
  rig.advance(600ms);  // a settle operation is under way
  auto presenter = rig.session->presenter();
  // The weak pointer shows whether anything else still owns the session. If the running settle
  // operation, a timer or a listener held a strong reference, it would not expire at the reset
  // below.
  std::weak_ptr<AirPlaySession> weak = rig.session;
  rig.session.reset();
  EXPECT_TRUE(weak.expired());
  // The capture may still hold the presenter; the listener, timer, screen
  // observer and first picture find no session.
  presenter->present(picture(), base::MediaTime::invalid());
  rig.simAudio->userSetDefault(rig.speakers);
  rig.canvasService->screensChanged();
  // Goes well past the 3 s at which the fake TV would have come, so the empty list below also
  // proves that its timer does nothing once the session is gone.
  rig.advance(10s);
  EXPECT_EQ(rig.presented, 0);
  EXPECT_TRUE(fakeDisplays(*rig.server).empty());
  EXPECT_EQ(rig.simAudio->listenerCount(), 0u);
}

}  // namespace
}  // namespace pelorin
