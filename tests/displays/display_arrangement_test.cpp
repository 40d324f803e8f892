/*
 * Checks how displays are placed around each other, kept in place and put back. The first tests
 * call the static calculations on hand-built snapshots; the others run a DisplayArrangement
 * against a simulated display server whose time comes from a virtual queue. The order of calls
 * matters there: the arrangement is built while only the Mac displays exist, since it records them
 * as its baseline, then the virtual displays are added and apply places them. After that, move and
 * reassertIfMoved work on the standing placement, and restoreAfterRemoving ends it once the
 * virtual displays are gone.
 */
#include "displays/display_arrangement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/log.h"
#include "base/virtual_main_queue.h"
#include "displays/display_events.h"
#include "platform/display/sim/sim_display_server.h"

namespace pelorin {
namespace {

using platform::DisplayId;
using platform::SimConfigureCall;
using platform::SimDisplayServer;
using Error = DisplayArrangement::ArrangementError;
using Snapshot = DisplayArrangement::Snapshot;
using Step = DisplayArrangement::Step;

// Every display gets the id 1, because the calculations tell displays apart by the string key in
// the snapshot. Width and height go in twice, as the rectangle's size and as whole numbers.
DisplayArrangement::Display display(double x, double y, double w = 1920, double h = 1080, bool main = false) {
  return {1, {x, y, w, h}, static_cast<std::int64_t>(w), static_cast<std::int64_t>(h), 0, main, false};
}

// The count belongs to an object shared by the whole process, so only the difference between two
// readings means anything. The lock is held until the value has been copied out.
std::int64_t transactions() {
  auto& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  return events.transactionCount;
}

// Gives the kind of the ArrangementError that call throws, or nullopt when it returns normally.
// Exceptions of other types pass through and fail the test.
template <typename F>
std::optional<Error::Kind> errorOf(F&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(ArrangementError, FrenchDescriptions) {
  struct Case {
    Error error;
    const char* text;
  } cases[] = {
      {Error::configuration(1004),
       "Le système n’a pas pu appliquer la disposition du second écran. Réessaie après avoir quitté les apps en "
       "plein écran."},
      {Error::unavailable(), "Impossible de lire la disposition des écrans. Réessaie une fois les écrans disponibles."},
      {Error::topologyChanged(), "Les écrans ont changé pendant la préparation. Relance la diffusion."},
      {Error::mirrored(),
       "Désactive la recopie d’écran dans les réglages d’affichage du bureau pour positionner le second écran."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.errorDescription(), c.text);
    EXPECT_STREQ(c.error.what(), c.text);
  }
  // The system's code stays readable on the error, although the text shown to the user leaves it
  // out.
  EXPECT_EQ(Error::configuration(1004).code(), 1004);
}

// The new group touches the chosen side: right of a 1920 wide Mac is x = 1920, left of it for a
// 1280 wide TV is x = -1280. With makeMain the whole layout is then shifted until the TV is at (0,
// 0), so the Mac goes from 0 to -1920.
TEST(ArrangementOrigins, EachSideAndMakeMain) {
  Snapshot mac{{{"MAC", display(0, 0, 1920, 1080, true)}}};
  std::vector<std::pair<std::string, Rect>> tv = {{"TV", {0, 0, 1280, 720}}};
  struct Case {
    DisplayPosition side;
    bool makeMain;
    Point tv, mac;
  } cases[] = {
      {DisplayPosition::right, false, {1920, 0}, {0, 0}},  {DisplayPosition::left, false, {-1280, 0}, {0, 0}},
      {DisplayPosition::above, false, {0, -720}, {0, 0}},  {DisplayPosition::below, false, {0, 1080}, {0, 0}},
      {DisplayPosition::right, true, {0, 0}, {-1920, 0}},  {DisplayPosition::below, true, {0, 0}, {0, -1080}},
  };
  for (const auto& c : cases) {
    auto origins = DisplayArrangement::origins(mac, tv, c.side, c.makeMain);
    EXPECT_EQ(origins.at("TV"), c.tv) << display_position::rawValue(c.side) << c.makeMain;
    EXPECT_EQ(origins.at("MAC"), c.mac) << display_position::rawValue(c.side) << c.makeMain;
  }

  // Equal right edges: the smaller identity anchors, so the group aligns with its top.
  Snapshot two{{{"B", display(0, 0)}, {"A", display(0, 1080)}}};
  // Both displays end at x = 1920. A wins over B although it is listed second, and its top at 1080
  // becomes the TV's y.
  EXPECT_EQ(DisplayArrangement::origins(two, tv, DisplayPosition::right, false).at("TV"), (Point{1920, 1080}));

  // Inputs that leave nothing sensible to compute must throw rather than return partial origins. A
  // repeated identity counts among them, since the result holds one origin per identity.
  struct Bad {
    const char* name;
    Snapshot before;
    std::vector<std::pair<std::string, Rect>> virtuals;
  } bad[] = {
      {"no display before", {}, tv},
      {"no virtual display", mac, {}},
      {"virtual identity already there", mac, {{"MAC", {0, 0, 1280, 720}}}},
      {"zero width", mac, {{"TV", {0, 0, 0, 720}}}},
      {"negative height", mac, {{"TV", {0, 0, 1280, -1}}}},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(errorOf([&] { DisplayArrangement::origins(b.before, b.virtuals, DisplayPosition::right, false); }),
              Error::Kind::unavailable)
        << b.name;
  }
}

TEST(ArrangementSteps, MainLastRoundedAndOnlyWhenSomethingChanges) {
  Snapshot now{{{"MAC", display(0, 0)}, {"TV", display(1920, 0, 1280, 720)}}};
  using Steps = std::vector<Step>;
  // An empty list means that no transaction is needed.
  EXPECT_EQ(DisplayArrangement::steps({{"MAC", {0, 0}}, {"TV", {1920, 0}}}, now, {}), Steps{}) << "all in place";
  // Halves go away from zero here: -1279.5 becomes -1280 and -0.5 becomes -1. As soon as one
  // display changes, the others are listed too, so MAC gets a step although it stays at (0, 0).
  EXPECT_EQ(DisplayArrangement::steps({{"MAC", {0, 0}}, {"TV", {-1279.5, -0.5}}}, now, {}),
            (Steps{{"TV", {-1280, -1}, false}, {"MAC", {0, 0}, false}}));
  // A new mode for a display already in place is a step of its own.
  EXPECT_EQ(DisplayArrangement::steps({{"MAC", {0, 0}}, {"TV", {1920, 0}}}, now, {{"TV", {960, 540, 1920, 1080}}}),
            (Steps{{"TV", {1920, 0}, true}, {"MAC", {0, 0}, false}}));
  // The requested mode equals the one in the snapshot, so it does not count as a change.
  EXPECT_EQ(DisplayArrangement::steps({{"TV", {1920, 0}}}, now, {{"TV", {1280, 720, 1280, 720}}}), Steps{});
  // Displays missing from the snapshot are placed; the one going to (0, 0) comes last.
  EXPECT_EQ(DisplayArrangement::steps({{"A", {0, 0}}, {"Z", {5, 5}}, {"MAC", {-1920, 0}}}, now, {}),
            (Steps{{"MAC", {-1920, 0}, false}, {"Z", {5, 5}, false}, {"A", {0, 0}, false}}));
}

// Going back is allowed only if every display moved by the same offset. In shifted, P went from 0
// to -1920 and Q from 1920 to 0, both by -1920, so the origins of before are returned. In apart, Q
// also moved down by 100, which breaks the block.
TEST(ArrangementRestore, OriginsOnlyForABlockShift) {
  Snapshot before{{{"P", display(0, 0, 1920, 1080, true)}, {"Q", display(1920, 0)}}};
  Snapshot applied{{{"P", display(1280, 0)}, {"Q", display(3200, 0)}, {"TV", display(0, 0, 1280, 720, true)}}};
  Snapshot shifted{{{"P", display(-1920, 0)}, {"Q", display(0, 0, 1920, 1080, true)}}};
  Snapshot back{{{"P", display(0, 0, 1920, 1080, true)}, {"Q", display(1920, 0)}}};
  Snapshot apart{{{"P", display(-1920, 0)}, {"Q", display(0, 100, 1920, 1080, true)}}};
  Snapshot extra{{{"P", display(-1920, 0)}, {"Q", display(0, 0, 1920, 1080, true)}, {"R", display(1920, 0)}}};
  EXPECT_EQ(DisplayArrangement::restoredOrigins(before, applied, shifted),
            (DisplayArrangement::Origins{{"P", {0, 0}}, {"Q", {1920, 0}}}));
  EXPECT_EQ(DisplayArrangement::restoredOrigins(before, applied, back), std::nullopt) << "nothing to restore";
  EXPECT_EQ(DisplayArrangement::restoredOrigins(before, applied, apart), std::nullopt) << "moved apart";
  EXPECT_EQ(DisplayArrangement::restoredOrigins(before, applied, extra), std::nullopt) << "a monitor was added";
  EXPECT_FALSE(DisplayArrangement::sameLayout(applied, shifted, {}));
  EXPECT_TRUE(back.hasSameConfiguration(before));
  EXPECT_FALSE(shifted.hasSameConfiguration(before));
}

// --- On the simulated display server. ---

class ArrangementTest : public ::testing::Test {
 protected:
  // RestoreTest calls this more than once within a test, so it builds a new server instead of
  // reusing the old one.
  void SetUp() override {
    DisplayEvents::shared().start();
    sim = std::make_shared<SimDisplayServer>(&queue);
    mac = sim->addDisplay({.uuid = "MAC-P", .name = "Mac", .modes = {{0, 1920, 1080, 1920, 1080, 60}}});
    // logMutex guards logLines here and where a test reads them.
    base::setLogSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    });
  }
  // The sink captures this fixture and must be gone before the fixture is destroyed.
  void TearDown() override { base::setLogSinkForTesting(nullptr); }

  // The returned handle keeps the virtual display alive; resetting it removes the display from the
  // server. Callers have to hold on to it as long as the display should exist, and give each
  // display its own serial.
  std::unique_ptr<platform::VirtualDisplay> addVirtual(std::uint32_t serial, std::uint32_t w = 1280,
                                                       std::uint32_t h = 720) {
    auto v = sim->createVirtualDisplay({.name = "TV", .vendor = 0x504E, .product = 1, .serial = serial});
    EXPECT_TRUE(v->applySettings({false, 0, {{w, h, 60}}}));
    return v;
  }

  // value() throws when the server does not know the id, so asking about a removed display fails
  // the test instead of returning a made-up position.
  Point origin(DisplayId id) {
    auto b = sim->display(id).value().bounds;
    return {b.x, b.y};
  }
  std::string uuid(DisplayId id) { return sim->display(id).value().uuid; }

  // The last argument of apply is the index of the leading tile, here the first. An empty ids is
  // passed on as a layout of zero tiles, which one of the refusal cases relies on.
  void applyRight(DisplayArrangement& arrangement, const std::vector<DisplayId>& ids, bool makeMain = false) {
    arrangement.apply({ids.begin(), ids.end()}, TileLayout(static_cast<std::int64_t>(ids.size()), 1920, 1080),
                      DisplayPosition::right, makeMain, {}, std::nullopt, {}, 0);
  }

  // Declared before sim, which holds its address: members are destroyed in reverse order, so the
  // queue outlives the server.
  base::VirtualMainQueue queue;
  std::shared_ptr<SimDisplayServer> sim = std::make_shared<SimDisplayServer>(&queue);
  DisplayId mac = 0;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

TEST_F(ArrangementTest, ApplyPlacesOnceWithTheMainDisplayLast) {
  DisplayArrangement arrangement(sim, queue);
  auto tv = addVirtual(1);
  DisplayId id = tv->displayId();
  sim->moveDisplay(id, {0, 1080});  // the system put it below
  std::int64_t count = transactions();
  applyRight(arrangement, {id});
  EXPECT_EQ(origin(id), (Point{1920, 0}));
  EXPECT_EQ(origin(mac), (Point{0, 0}));
  // Both displays are placed in one transaction, not one each.
  EXPECT_EQ(transactions(), count + 1);
  ASSERT_EQ(sim->completedTransactions().size(), 1u);
  // The Mac is configured although it does not move, and comes last because it is the one at (0,
  // 0).
  EXPECT_EQ(sim->completedTransactions()[0],
            (std::vector<SimConfigureCall>{{SimConfigureCall::Kind::origin, id, 1920, 0, {}, 0},
                                           {SimConfigureCall::Kind::origin, mac, 0, 0, {}, 0}}));
  EXPECT_EQ(arrangement.virtualIdentities, std::vector<std::string>{uuid(id)});
  ASSERT_TRUE(arrangement.applied);
  EXPECT_EQ(arrangement.applied->displays.size(), 2u);
  EXPECT_EQ(arrangement.intended.at(uuid(id)), (Point{1920, 0}));

  // Only move changes a placement that stands.
  arrangement.apply({id}, TileLayout(1, 1920, 1080), DisplayPosition::left, true, {}, std::nullopt, {}, 0);
  // The second apply asked for the left side and the main role, and neither took effect.
  EXPECT_EQ(origin(id), (Point{1920, 0}));
  arrangement.move(DisplayPosition::left, false, {}, std::nullopt, {}, std::nullopt);
  EXPECT_EQ(origin(id), (Point{-1280, 0}));
  EXPECT_EQ(arrangement.position, DisplayPosition::left);
}

TEST_F(ArrangementTest, MakeMainPutsTheLeadingTileAtTheOrigin) {
  DisplayArrangement arrangement(sim, queue);
  std::vector<std::unique_ptr<platform::VirtualDisplay>> tiles;
  std::vector<DisplayId> ids;
  for (std::uint32_t i = 0; i < 4; ++i) {
    tiles.push_back(addVirtual(10 + i, 960, 540));
    ids.push_back(tiles.back()->displayId());
  }
  // 2 × 2 group, tile 2 leads.
  arrangement.apply(ids, TileLayout(4, 1920, 1080), DisplayPosition::right, true, {}, Size{960, 540}, {}, 2);
  // Right of the Mac the group starts at (1920, 0), which puts tile 2 at (1920, 540). Subtracting
  // that from every origin brings tile 2 to (0, 0), tile 0 to (0, -540), tile 3 to (960, 0) and
  // the Mac to (-1920, -540).
  EXPECT_EQ(origin(ids[2]), (Point{0, 0}));
  EXPECT_TRUE(sim->display(ids[2])->main);
  EXPECT_EQ(origin(ids[0]), (Point{0, -540}));
  EXPECT_EQ(origin(ids[3]), (Point{960, 0}));
  EXPECT_EQ(origin(mac), (Point{-1920, -540}));
  EXPECT_EQ(sim->completedTransactions().back().back().display, ids[2]) << "the future main display goes last";
}

TEST_F(ArrangementTest, ApplyRefusesWhatItWasNotPreparedFor) {
  DisplayId second = 0;
  auto none = [] {};
  // beforeRecording runs before the arrangement is built and so becomes part of its baseline;
  // prepare runs afterwards and is seen as a change. An empty expected means that apply must
  // succeed.
  struct Case {
    const char* name;
    std::function<void()> beforeRecording;
    std::function<std::vector<DisplayId>(DisplayId)> prepare;
    std::optional<Error::Kind> expected;
  } cases[] = {
      {"no virtual display", none, [](DisplayId) { return std::vector<DisplayId>{}; }, Error::Kind::topologyChanged},
      {"a virtual display not there yet", none, [](DisplayId tv) { return std::vector<DisplayId>{tv, 999}; },
       Error::Kind::topologyChanged},
      {"one Mac display moved", none,
       [&](DisplayId tv) {
         // Only Q moves, so the two Mac displays no longer share one offset from the baseline.
         sim->moveDisplay(second, {1920, 200});
         return std::vector{tv};
       },
       Error::Kind::topologyChanged},
      {"a monitor was plugged in", none,
       [&](DisplayId tv) {
         sim->addDisplay({.uuid = "MAC-R", .origin = {-800, 0}});
         return std::vector{tv};
       },
       Error::Kind::topologyChanged},
      {"mirrored", [&] { sim->mirror(second, mac); }, [](DisplayId tv) { return std::vector{tv}; },
       Error::Kind::mirrored},
      {"all Mac displays shifted together", none,
       [&](DisplayId tv) {
         // Giving the TV the main role moves the origin, which shifts P and Q by the same amount.
         // That is accepted, and apply moves them back.
         sim->makeMain(tv);
         return std::vector{tv};
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases alter the server, so each gets a new one. The lambdas see the new sim, mac and
    // second because they reach them through this or by reference.
    sim = std::make_shared<SimDisplayServer>(&queue);
    mac = sim->addDisplay({.uuid = "MAC-P"});
    second = sim->addDisplay({.uuid = "MAC-Q", .origin = {1920, 0}});
    c.beforeRecording();
    DisplayArrangement arrangement(sim, queue);
    auto tv = addVirtual(1);
    auto ids = c.prepare(tv->displayId());
    EXPECT_EQ(errorOf([&] { applyRight(arrangement, ids); }), c.expected) << c.name;
    EXPECT_EQ(arrangement.applied.has_value(), !c.expected) << c.name;
    if (!c.expected) {
      EXPECT_EQ(origin(mac), (Point{0, 0})) << "put back where they were";
      EXPECT_EQ(origin(second), (Point{1920, 0}));
      // The TV goes next to Q, whose right edge is 1920 + 1920 = 3840.
      EXPECT_EQ(origin(tv->displayId()), (Point{3840, 0}));
    }
  }
}

TEST_F(ArrangementTest, RefusedTransactionsKeepThePreviousPlacement) {
  DisplayArrangement arrangement(sim, queue);
  auto tv = addVirtual(1);
  DisplayId id = tv->displayId();
  applyRight(arrangement, {id});
  auto appliedBefore = arrangement.applied;
  auto completed = sim->completedTransactions().size();
  // One refusal for each stage of a transaction: begin, configure and complete. All three must
  // leave the same state behind.
  struct Case {
    std::function<void()> refuse;
    platform::DisplayError code;
  } cases[] = {
      {[&] { sim->failNextBegin(1003); }, 1003},
      {[&] { sim->failNextConfigure(1001); }, 1001},
      {[&] { sim->failNextComplete(1004); }, 1004},
  };
  for (const auto& c : cases) {
    c.refuse();
    try {
      arrangement.move(DisplayPosition::below, false, {}, std::nullopt, {}, std::nullopt);
      // Without this line a move that throws nothing would pass unnoticed.
      ADD_FAILURE() << "no error for " << c.code;
    } catch (const Error& e) {
      EXPECT_EQ(e, Error::configuration(c.code));
    }
    // The position and the applied snapshot may change only after a transaction has gone through;
    // otherwise they would describe a layout that the server does not have.
    EXPECT_EQ(origin(id), (Point{1920, 0}));
    EXPECT_EQ(arrangement.position, DisplayPosition::right);
    EXPECT_EQ(arrangement.applied, appliedBefore);
  }
  EXPECT_EQ(sim->completedTransactions().size(), completed);

  // Mirroring that starts after a successful placement blocks later moves as well.
  sim->mirror(id, mac);
  EXPECT_EQ(errorOf([&] { arrangement.move(DisplayPosition::left, false, {}, std::nullopt, {}, std::nullopt); }),
            Error::Kind::mirrored);
}

TEST_F(ArrangementTest, PlacementsTheSystemChangesAreLoggedAndAccepted) {
  DisplayArrangement arrangement(sim, queue);
  auto tv = addVirtual(1);
  DisplayId id = tv->displayId();
  // Puts the TV on the wrong side first, so that apply certainly has something to change; with
  // everything in place it would make no transaction and the placement hook below would not run.
  sim->moveDisplay(id, {-1280, 0});
  sim->setPlacement([&](DisplayId which, platform::DisplayPoint asked) {
    return which == id ? platform::DisplayPoint{asked.x + 1, asked.y} : asked;
  });
  applyRight(arrangement, {id});
  EXPECT_EQ(origin(id), (Point{1921, 0}));
  // The intent takes over the position the system chose, 1921 instead of the 1920 asked for.
  // Keeping 1920 would make the display look moved at the next check.
  EXPECT_EQ(arrangement.intended.at(uuid(id)), (Point{1921, 0}));
  std::lock_guard lock(logMutex);
  EXPECT_THAT(logLines, ::testing::Contains("Orvanta: le système a placé un écran en 1921,0 au lieu de 1920,0"));
}

TEST_F(ArrangementTest, ReassertsAMovedDisplayAtMostTwice) {
  DisplayArrangement arrangement(sim, queue);
  auto tv = addVirtual(1);
  DisplayId id = tv->displayId();
  applyRight(arrangement, {id});
  // A check that finds everything in place uses up no attempt.
  EXPECT_FALSE(arrangement.reassertIfMoved());
  EXPECT_EQ(arrangement.reasserts, 0);
  for (std::int64_t round = 1; round <= 2; ++round) {
    sim->moveDisplay(id, {1930, 0});
    EXPECT_TRUE(arrangement.reassertIfMoved());
    EXPECT_EQ(arrangement.reasserts, round);
    EXPECT_EQ(origin(id), (Point{1920, 0}));
  }
  // The third move stays: two attempts are used up, so the display is left at 1930 rather than
  // fought over without end.
  sim->moveDisplay(id, {1930, 0});
  sim->setListReadable(false);  // not even looked at
  EXPECT_FALSE(arrangement.reassertIfMoved());
  sim->setListReadable(true);
  EXPECT_EQ(origin(id), (Point{1930, 0}));

  // A new placement allows two more.
  arrangement.move(DisplayPosition::right, false, {}, std::nullopt, {}, std::nullopt);
  // A successful move starts the count again, even when the side is the same as before.
  EXPECT_EQ(arrangement.reasserts, 0);
  sim->moveDisplay(id, {1930, 0});
  tv.reset();
  EXPECT_FALSE(arrangement.reassertIfMoved()) << "a virtual display going away is not forced back";
}

TEST_F(ArrangementTest, FractionalIntentUsesUpAReassertionWithoutATransaction) {
  DisplayArrangement arrangement(sim, queue);
  auto tv = addVirtual(1);
  DisplayId id = tv->displayId();
  arrangement.apply({id}, TileLayout(1, 1920, 1080), DisplayPosition::left, false, {}, std::nullopt,
                    {{id, Rect{0, 0, 1279.5, 720}}}, 0);
  EXPECT_EQ(origin(id), (Point{-1280, 0}));
  // The intent keeps the fraction while the server got the rounded -1280. The check therefore sees
  // a difference and counts an attempt, but the step rounds to where the display already is, so
  // there is nothing to send and the result is false.
  EXPECT_EQ(arrangement.intended.at(uuid(id)), (Point{-1279.5, 0}));
  auto count = sim->completedTransactions().size();
  EXPECT_FALSE(arrangement.reassertIfMoved());
  EXPECT_EQ(arrangement.reasserts, 1);
  EXPECT_EQ(sim->completedTransactions().size(), count);
}

class RestoreTest : public ArrangementTest {
 protected:
  // Before: P main at (0, 0), Q at (1920, 0). During the session the TV tile
  // leads at (0, 0) with P at (1280, 0) and Q at (3200, 0).
  void SetUp() override {
    ArrangementTest::SetUp();
    // SetUp also runs between the cases of one test; a result left from the previous case would
    // look like an answer to the next.
    result.reset();
    q = sim->addDisplay({.uuid = "MAC-Q", .origin = {1920, 0}});
    arrangement = std::make_unique<DisplayArrangement>(sim, queue);
    tv = addVirtual(1);
    arrangement->apply({tv->displayId()}, TileLayout(1, 1920, 1080), DisplayPosition::left, true, {}, std::nullopt,
                       {}, 0);
    // Left of P the TV would be at (-1280, 0). Making it main shifts everything by 1280, which
    // gives P 1280 and Q 1920 + 1280 = 3200.
    EXPECT_EQ(origin(mac), (Point{1280, 0}));
    EXPECT_EQ(origin(q), (Point{3200, 0}));
    // Read after apply, so that a later difference can only come from restoring.
    transactionsBefore = sim->completedTransactions().size();
  }

  // result stays empty until the callback answers, which lets the tests tell "not yet" from
  // "false".
  void restore() {
    arrangement->restoreAfterRemoving([this](bool r) { result = r; });
  }

  DisplayId q = 0;
  std::unique_ptr<DisplayArrangement> arrangement;
  std::unique_ptr<platform::VirtualDisplay> tv;
  std::optional<bool> result;
  std::size_t transactionsBefore = 0;
};

TEST_F(RestoreTest, PutsTheMacDisplaysBackAfterSevenQuietPolls) {
  // The virtual display has to go first: while it is still there, the wait does not count the
  // layout as quiet.
  tv.reset();
  sim->makeMain(q);  // the system gave the main role to Q: P at (-1920, 0)
  restore();
  queue.advance(std::chrono::milliseconds(349));
  // On an optional this checks that there is no value yet; a received false is checked with
  // EXPECT_EQ. Seven polls 50 ms apart make 350 ms, so at 349 nothing may have been reported.
  EXPECT_FALSE(result);
  queue.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(result, true);
  EXPECT_EQ(origin(mac), (Point{0, 0}));
  EXPECT_EQ(origin(q), (Point{1920, 0}));
  EXPECT_TRUE(sim->display(mac)->main);
  // The finished session is forgotten completely, so the later reassertIfMoved has no intent left
  // to enforce.
  EXPECT_FALSE(arrangement->applied);
  EXPECT_TRUE(arrangement->virtualIdentities.empty());
  EXPECT_TRUE(arrangement->intended.empty());
  EXPECT_FALSE(arrangement->reassertIfMoved());
}

TEST_F(RestoreTest, EndsWithoutTransactionWhenNothingOrTooMuchChanged) {
  struct Case {
    const char* name;
    // Changes the system makes after the TV has gone. Doing nothing is a case too: removing the TV
    // alone already brings P back to (0, 0).
    std::function<void()> system;
  } cases[] = {
      {"P took the main role back: already in place", [] {}},
      {"another monitor was plugged in", [&] { sim->addDisplay({.uuid = "MAC-R", .origin = {-800, 0}}); }},
  };
  for (const auto& c : cases) {
    SetUp();
    tv.reset();
    c.system();
    restore();
    queue.advance(std::chrono::milliseconds(350));
    // false reports that nothing was put back, either because nothing had to be or because the
    // added MAC-R makes the old origins unusable.
    EXPECT_EQ(result, false) << c.name;
    EXPECT_EQ(sim->completedTransactions().size(), transactionsBefore) << c.name;
  }
}

TEST_F(RestoreTest, GivesUpAfter160PollsWithoutAQuietLayout) {
  struct Case {
    const char* name;
    std::function<void()> unrest, calm;
  } cases[] = {
      {"reconfiguration open", [&] { sim->openReconfiguration(mac); }, [&] { sim->closeReconfiguration(mac); }},
      {"list unreadable", [&] { sim->setListReadable(false); }, [&] { sim->setListReadable(true); }},
      {"virtual display still there", [] {}, [] {}},
  };
  for (const auto& c : cases) {
    SetUp();
    // This case keeps the virtual display, which alone has to hold the wait open until it gives
    // up.
    if (std::string(c.name) != "virtual display still there") tv.reset();
    c.unrest();
    // Runs what the unrest has queued before the wait begins, so that the 8000 ms below count from
    // restore().
    queue.runUntilIdle();
    restore();
    // 160 polls of 50 ms are 8000 ms, and one millisecond earlier there must still be no answer.
    queue.advance(std::chrono::milliseconds(7999));
    EXPECT_FALSE(result) << c.name;
    queue.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(result, false) << c.name;
    // Giving up clears the placement as well; it is not kept for another try.
    EXPECT_FALSE(arrangement->applied) << c.name;
    // DisplayEvents is shared by the whole process, so a reconfiguration left open here would
    // reach into the next case.
    c.calm();
    queue.runUntilIdle();
  }
}

TEST_F(RestoreTest, CancelledWaitsEndAtOnce) {
  tv.reset();
  sim->makeMain(q);
  restore();
  // Cancelling ends the waiting, not the restoring: the displays are put back without the
  // remaining quiet polls, and the callback still gets true.
  arrangement->cancelRestoreWaits();
  queue.runUntilIdle();
  EXPECT_EQ(result, true);
  EXPECT_EQ(origin(mac), (Point{0, 0}));
}

TEST_F(RestoreTest, WithoutAPlacementThereIsNothingToRestore) {
  DisplayArrangement unused(sim, queue);
  std::optional<bool> r;
  // The callback is answered even though apply was never called, so a caller waiting for it is not
  // left hanging.
  unused.restoreAfterRemoving([&](bool value) { r = value; });
  queue.runUntilIdle();
  EXPECT_EQ(r, false);
}

}  // namespace
}  // namespace pelorin
