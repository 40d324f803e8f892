// The display transaction of the AirPlay engine on the simulated display
// server, with every call the engine makes written down.
#include "airplay/airplay_arrangement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "airplay_fixtures.h"
#include "displays/display_arrangement.h"
#include "displays/display_events.h"
#include "platform/display/sim/sim_display_server.h"

namespace pelorin {
namespace {

using namespace airplay_fixtures;
using ::testing::ElementsAre;
using AirPlay::Mirror;
using AirPlay::Plan;
using ArrangementError = DisplayArrangement::ArrangementError;
using platform::ConfigureOption;
using platform::DisplayError;
using platform::DisplayId;
using platform::DisplayMode;
using platform::SimConfigureCall;
using platform::SimDisplayPlug;
using platform::SimDisplayServer;

// The scale turns points into pixels: mode(1512, 982, 2) is 1512 × 982 points on 3024 × 1964
// pixels, the pixel size that OnlineDisplaysReadEveryField expects.
DisplayMode mode(std::int64_t w, std::int64_t h, std::int64_t scale = 1) { return {0, w, h, w * scale, h * scale, 60}; }

// Forwards to the simulated server and writes down every transaction call,
// failed ones, cancel and complete included.
class RecordingServer final : public platform::DisplayServer {
 public:
  SimDisplayServer sim;
  std::vector<std::string> calls;
  // Runs just before each per-display read, so a test can change the desk after the list of
  // numbers was read. Left empty, it is skipped.
  std::function<void(DisplayId)> beforeDisplayRead;

  bool virtualDisplaysAvailable() const override { return sim.virtualDisplaysAvailable(); }
  std::optional<std::vector<DisplayId>> onlineDisplays() override { return sim.onlineDisplays(); }
  std::optional<std::vector<DisplayId>> activeDisplays() override { return sim.activeDisplays(); }
  std::optional<platform::DisplayInfo> display(DisplayId id) override {
    if (beforeDisplayRead) beforeDisplayRead(id);
    return sim.display(id);
  }
  std::optional<std::vector<DisplayMode>> allModes(std::uint32_t id) const override { return sim.allModes(id); }
  std::optional<DisplayMode> currentMode(std::uint32_t id) const override { return sim.currentMode(id); }
  std::unique_ptr<platform::VirtualDisplay> createVirtualDisplay(
      const platform::VirtualDisplayDescriptor& descriptor) override {
    return sim.createVirtualDisplay(descriptor);
  }

  // The line is written after the simulated server has answered, because error holds the result
  // only then; a refused begin is in the log too, as "begin 1001". The code is part of this line
  // even when it is 0, unlike the other calls, which add it only on failure.
  std::unique_ptr<platform::DisplayConfiguration> beginConfiguration(DisplayError& error) override {
    auto inner = sim.beginConfiguration(error);
    calls.push_back("begin " + std::to_string(error));
    // Null goes on to the engine as null; wrapped, it would look like an open transaction.
    if (!inner) return nullptr;
    return std::make_unique<Recording>(std::move(inner), calls);
  }

 private:
  // Keeps a reference to the server's call list, so the server must outlive each configuration it
  // hands out.
  class Recording final : public platform::DisplayConfiguration {
   public:
    Recording(std::unique_ptr<platform::DisplayConfiguration> inner, std::vector<std::string>& calls)
        : inner_(std::move(inner)), calls_(calls) {}
    DisplayError configureMode(DisplayId d, const DisplayMode& m) override {
      // The inner call is an argument of note, so it has run by the time the line is written. Only
      // the size is logged: modes that differ in other fields give the same line.
      return note("mode " + std::to_string(d) + " " + std::to_string(m.width) + "x" + std::to_string(m.height),
                  inner_->configureMode(d, m));
    }
    DisplayError configureOrigin(DisplayId d, std::int32_t x, std::int32_t y) override {
      return note("origin " + std::to_string(d) + " " + std::to_string(x) + "," + std::to_string(y),
                  inner_->configureOrigin(d, x, y));
    }
    DisplayError configureMirror(DisplayId d, DisplayId master) override {
      return note("mirror " + std::to_string(d) + " " + std::to_string(master), inner_->configureMirror(d, master));
    }
    void cancel() override {
      calls_.push_back("cancel");
      inner_->cancel();
    }
    DisplayError complete(ConfigureOption option) override {
      return note("complete " + std::to_string(static_cast<int>(option)), inner_->complete(option));
    }

   private:
    // Success writes the bare call and failure adds the code, as in "mirror 2 0 -> 1001". The
    // error is passed back unchanged, so the engine behaves as it would on the simulated server
    // alone.
    DisplayError note(std::string call, DisplayError e) {
      calls_.push_back(e ? call + " -> " + std::to_string(e) : call);
      return e;
    }
    std::unique_ptr<platform::DisplayConfiguration> inner_;
    std::vector<std::string>& calls_;
  };
};

class AirPlayArrangementTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingServer> server = std::make_shared<RecordingServer>();
  // Bound once, to the server made with the fixture, and so declared after it. Tests that put a
  // new RecordingServer into server have to use server->sim, and not plug, which adds to this one.
  SimDisplayServer& sim = server->sim;

  // Displays stand in a row at y 0. On a fresh server their numbers start at 1 and follow the
  // order of plugging, which lets the expected calls spell them out.
  DisplayId plug(std::uint32_t vendor, double x, std::vector<DisplayMode> modes = {mode(1920, 1080)},
                 std::string name = "Écran", bool isBuiltin = false) {
    SimDisplayPlug p;
    p.name = std::move(name);
    p.vendor = vendor;
    p.builtin = isBuiltin;
    p.origin = {x, 0};
    p.modes = std::move(modes);
    return sim.addDisplay(p);
  }

  std::vector<AirPlayDisplay> displays() { return AirPlayArrangement::onlineDisplays(*server); }
};

// The copy shares a set with external, so only external, its master, is recorded. The built-in
// display is already at 0,0, so nothing is shifted, and its size is recorded as 1512 × 982 points,
// not as pixels.
TEST_F(AirPlayArrangementTest, CreationRecordsTheMacDisplaysRelativeToTheMain) {
  DisplayId builtinId = plug(0x610, 0, {mode(1512, 982, 2)}, "Écran intégré", true);
  DisplayId external = plug(dell, 1512);
  DisplayId copy = plug(dell, 0);
  sim.mirror(copy, external);
  plug(aapl, -1920);  // an AirPlay display is not the computer's
  AirPlayArrangement arrangement(server);
  EXPECT_EQ(arrangement.macMain(), builtinId);
  EXPECT_EQ(arrangement.macBefore(),
            (std::map<std::uint32_t, Rect>{{builtinId, {0, 0, 1512, 982}}, {external, {1512, 0, 1920, 1080}}}))
      << "one display per mirror set";
  {
    auto& events = DisplayEvents::shared();
    std::lock_guard guard(events.lock);
    EXPECT_TRUE(events.registered);
  }
}

TEST_F(AirPlayArrangementTest, CreationShiftsByTheNearestDisplayWhenNoneIsMain) {
  // The main role belongs to one of our virtual displays: the computer's
  // nearest display is taken as main and the record is shifted to it.
  plug(ours, 0);
  DisplayId near = plug(dell, 1920);
  DisplayId far = plug(dell, 3840, {mode(1280, 1024)});
  AirPlayArrangement arrangement(server);
  EXPECT_EQ(arrangement.macMain(), near);
  // The shift is 1920: near goes from 1920 to 0 and far from 3840 to 1920, while both sizes stay.
  EXPECT_EQ(arrangement.macBefore(),
            (std::map<std::uint32_t, Rect>{{near, {0, 0, 1920, 1080}}, {far, {1920, 0, 1280, 1024}}}));
}

TEST_F(AirPlayArrangementTest, UnreadableListRecordsNothing) {
  plug(dell, 0);
  // Set before the arrangement is made, since the record is taken on construction. A display is
  // plugged, so the empty results come from the failed list and not from an empty desk.
  sim.setListReadable(false);
  AirPlayArrangement arrangement(server);
  EXPECT_EQ(arrangement.macMain(), std::nullopt);
  EXPECT_TRUE(arrangement.macBefore().empty());
  EXPECT_TRUE(displays().empty());
}

TEST_F(AirPlayArrangementTest, OnlineDisplaysReadEveryField) {
  DisplayId main = plug(0x610, 0, {mode(1512, 982, 2)}, "Écran intégré", true);
  SimDisplayPlug tvPlug;
  tvPlug.name = "";
  tvPlug.vendor = aapl;
  tvPlug.model = airp;
  tvPlug.serial = 42;
  tvPlug.origin = {1512, 0};
  DisplayId tv = sim.addDisplay(tvPlug);
  // The TV was plugged at x 1512, but as a copy it takes its master's origin: its bounds are
  // expected at 0,0, still with its own size of 1920 × 1080.
  sim.mirror(tv, main);
  auto list = displays();
  ASSERT_EQ(list.size(), 2u);
  AirPlayDisplay expectedMain{main, 0x610, 0, 0, true, true, true, {0, 0, 1512, 982}, 0, "Écran intégré", {3024, 1964}};
  AirPlayDisplay expectedTv{tv, aapl, airp, 42, false, true, false, {0, 0, 1920, 1080}, main, std::nullopt, {1920, 1080}};
  EXPECT_EQ(list[0], expectedMain);
  EXPECT_EQ(list[1], expectedTv) << "an empty name is no name";
}

TEST_F(AirPlayArrangementTest, DisplayGoneBetweenTheReadsIsLeftOut) {
  plug(dell, 0);
  DisplayId leaving = plug(dell, 1920);
  DisplayId staying = plug(dell, 3840);
  // All three numbers have been listed when the middle display goes, right before its own read.
  // The engine has to skip it and go on to the third.
  server->beforeDisplayRead = [&](DisplayId id) {
    if (id == leaving) sim.removeDisplay(leaving);
  };
  auto list = displays();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, staying);
}

// The order is fixed: releases, modes by ascending number, the new mirror, then origins by
// ascending number, except that the display going to 0,0 comes last. That one, here 3, ends up as
// main.
TEST_F(AirPlayArrangementTest, PlanCallsInOrder) {
  std::vector<DisplayId> ids;
  for (int i = 1; i <= 9; ++i) ids.push_back(plug(dell, 1920.0 * (i - 1), {mode(1920, 1080), mode(1280, 720)}));
  ASSERT_EQ(ids, (std::vector<DisplayId>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  sim.mirror(5, 1);
  sim.mirror(9, 1);
  AirPlayArrangement arrangement(server);
  auto count = transactionCount();
  Plan plan{{5, 9}, Mirror{7, 3}, {{3, {0, 0}}, {9, {-1920, 0}}, {5, {1512, 0}}}};
  // The server's own 1280 × 720 modes for 2 and 5; for 9 its current size.
  std::map<std::uint32_t, DisplayMode> modes = {{5, sim.allModes(5)->at(1)}, {9, mode(1920, 1080)}, {2, sim.allModes(2)->at(1)}};
  EXPECT_TRUE(arrangement.configure(plan, modes, ConfigureOption::forAppOnly));
  EXPECT_THAT(server->calls, ElementsAre("begin 0", "mirror 5 0", "mirror 9 0", "mode 2 1280x720", "mode 5 1280x720",
                                         "mirror 7 3", "origin 5 1512,0", "origin 9 -1920,0", "origin 3 0,0",
                                         "complete 0"))
      << "the mode of 9 is its current one and is dropped";
  auto done = sim.completedTransactions();
  ASSERT_EQ(done.size(), 1u);
  // Two releases, two modes, one mirror and three origins make 8; begin and complete are not
  // counted.
  EXPECT_EQ(done[0].size(), 8u);
  EXPECT_EQ(transactionCount(), count + 1);
  EXPECT_EQ(sim.display(7)->mirrorsId, 3u);
  EXPECT_EQ(sim.display(5)->mirrorsId, 0u);
  EXPECT_EQ(sim.display(9)->bounds.x, -1920);
  EXPECT_TRUE(sim.display(3)->main);
}

TEST_F(AirPlayArrangementTest, NothingToDoOpensNoTransaction) {
  DisplayId a = plug(dell, 0);
  AirPlayArrangement arrangement(server);
  auto count = transactionCount();
  // The wanted mode differs from the current one in its first and last fields (7 and 30 against 0
  // and 60) but not in size, so it is dropped. Nothing is left to do, and configure returns false
  // without calling begin.
  EXPECT_FALSE(arrangement.configure({}, {{a, {7, 1920, 1080, 1920, 1080, 30}}}, ConfigureOption::forAppOnly))
      << "modes are compared by their sizes only";
  EXPECT_TRUE(server->calls.empty());
  EXPECT_EQ(transactionCount(), count);

  EXPECT_TRUE(arrangement.configure({{}, {}, {{a, {0, 0}}}}, {}, ConfigureOption::forSession))
      << "an origin already in place still makes a transaction";
  EXPECT_THAT(server->calls, ElementsAre("begin 0", "origin 1 0,0", "complete 1"));
  EXPECT_EQ(transactionCount(), count + 1);
}

// The log shows the clean-up at each stage: a failed begin leaves nothing to cancel, a failed call
// stops the rest and is followed by cancel, and a failed complete is not followed by cancel.
TEST_F(AirPlayArrangementTest, FailuresLeaveTheDisplaysAsTheyWere) {
  struct Case {
    const char* what;
    std::function<void(SimDisplayServer&)> arm;
    std::vector<std::string> calls;
  } cases[] = {
      {"begin", [](SimDisplayServer& s) { s.failNextBegin(1001); }, {"begin 1001"}},
      {"first call", [](SimDisplayServer& s) { s.failNextConfigure(1001); }, {"begin 0", "mirror 2 0 -> 1001", "cancel"}},
      {"completion", [](SimDisplayServer& s) { s.failNextComplete(1001); },
       {"begin 0", "mirror 2 0", "mirror 3 1", "origin 3 1920,0", "origin 1 0,0", "complete 0 -> 1001"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server = std::make_shared<RecordingServer>();
    auto& s = server->sim;
    s.addDisplay({.name = "a", .origin = {0, 0}});
    s.addDisplay({.name = "b", .origin = {1920, 0}});
    s.addDisplay({.name = "c", .origin = {3840, 0}});
    s.mirror(2, 1);
    AirPlayArrangement arrangement(server);
    const auto before = displays();
    const auto count = transactionCount();
    // Armed only now, after the setup and the constructor, so that the failure hits configure.
    c.arm(s);
    try {
      arrangement.configure({{2}, Mirror{3, 1}, {{1, {0, 0}}, {3, {1920, 0}}}}, {}, ConfigureOption::forAppOnly);
      ADD_FAILURE() << "no error";
    } catch (const ArrangementError& e) {
      EXPECT_EQ(e, ArrangementError::configuration(1001));
    }
    EXPECT_EQ(server->calls, c.calls);
    EXPECT_EQ(displays(), before);
    EXPECT_EQ(transactionCount(), count);
    EXPECT_TRUE(s.completedTransactions().empty());
  }
}

TEST_F(AirPlayArrangementTest, OriginsMustBeSigned32BitWholeNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Origins are rounded, halves away from zero, and then have to fit: 2147483647.4 becomes
  // 2147483647, the largest allowed, while 2147483647.5 becomes 2147483648 and is refused. At the
  // other end -2147483648.4 still fits and -2147483648.5 does not; -0.5 becomes -1.
  struct Case {
    Point origin;
    std::optional<std::string> call;  // nothing: refused
  } cases[] = {
      {{2147483647.4, 0}, "origin 2 2147483647,0"},
      {{2147483647.5, 0}, std::nullopt},
      {{-2147483648.4, -0.5}, "origin 2 -2147483648,-1"},
      {{-2147483648.5, 0}, std::nullopt},
      {{0, nan}, std::nullopt},
      {{std::numeric_limits<double>::infinity(), 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.x);
    server = std::make_shared<RecordingServer>();
    server->sim.addDisplay({.name = "a"});
    server->sim.addDisplay({.name = "b", .origin = {1920, 0}});
    AirPlayArrangement arrangement(server);
    const auto count = transactionCount();
    Plan plan{{}, {}, {{1, {0, 0}}, {2, c.origin}}};
    if (c.call) {
      EXPECT_TRUE(arrangement.configure(plan, {}, ConfigureOption::forAppOnly));
      EXPECT_THAT(server->calls, ElementsAre("begin 0", *c.call, "origin 1 0,0", "complete 0"));
      EXPECT_EQ(transactionCount(), count + 1);
    } else {
      try {
        arrangement.configure(plan, {}, ConfigureOption::forAppOnly);
        ADD_FAILURE() << "accepted";
      } catch (const ArrangementError& e) {
        EXPECT_EQ(e, ArrangementError::topologyChanged());
      }
      // The refusal comes before any origin is sent. Display 1 has a good origin, but as the one
      // going to 0,0 it would be last, so the log holds only begin and cancel.
      EXPECT_THAT(server->calls, ElementsAre("begin 0", "cancel"));
      EXPECT_EQ(transactionCount(), count);
    }
  }
}

}  // namespace
}  // namespace pelorin
