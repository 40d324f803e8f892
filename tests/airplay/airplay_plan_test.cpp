// The plans while casting and at the end, the pointer's forbidden zones and
// where a strayed pointer goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "airplay_fixtures.h"

namespace pelorin {
namespace {

using namespace airplay_fixtures;
using AirPlay::DisplayList;
using AirPlay::Mirror;
using AirPlay::Plan;
using AirPlay::WorkScreen;
using Origins = std::map<std::uint32_t, Point>;

// The computer: built-in main display 1 and an external display 2 on its
// right, as recorded at the start; the canvas 10, work screens 11 and 12,
// the TV 20.
const std::map<std::uint32_t, Rect> recorded = {{1, {0, 0, 1512, 982}}, {2, {1512, 0, 1920, 1080}}};
constexpr std::uint32_t canvasId = 10, tvId = 20;

// Builds the display list that a plan is computed from. The canvas starts at (0, 4000), away from
// the place a plan wants for it, so plan() has to move it unless a test sets its bounds first.
// Tests change displays through operator[] or add them with with(), and plan() reads the state as
// it stands at the moment of the call.
struct Desk {
  DisplayList displays = {builtin(1, {0, 0, 1512, 982}), monitor(2, {1512, 0, 1920, 1080}),
                          display(canvasId, ours, {0, 4000, 1920, 1080})};
  std::vector<WorkScreen> work;

  // Returns the same Desk so that calls can be chained. The id is not checked for duplicates:
  // operator[] would find the earlier of two displays sharing one.
  Desk& with(AirPlayDisplay d) {
    displays.push_back(std::move(d));
    return *this;
  }
  // Throws for an unknown id instead of creating an entry as a map would, so a mistyped id ends
  // the test.
  AirPlayDisplay& operator[](std::uint32_t id) {
    for (auto& d : displays) {
      if (d.id == id) return d;
    }
    throw std::out_of_range("no display");
  }
  // Display 1 is fixed as the main display. The link is derived from the same display list and TV
  // id that go into the plan, so the two cannot disagree here.
  Plan plan(bool wantMirror, std::optional<std::uint32_t> tv = tvId,
            const std::map<std::uint32_t, Rect>& macBefore = recorded) const {
    return AirPlay::plan(displays, macBefore, 1, work, canvasId, tv, AirPlay::link(tv, displays, canvasId),
                         wantMirror);
  }
};

// Nothing goes left of the computer's displays: on X11 that would shift
// every output under the user's windows.
TEST(AirPlayPlanTest, PlacesCanvasAndExtendedTvRightOfTheMac) {
  Desk desk;
  desk.with(airPlayTv(tvId, {9000, 0, 1920, 1080}));
  // The recorded displays end at 1512 + 1920 = 3432, where the canvas goes, and the TV follows at
  // 3432 + 1920 = 5352. Display 2 already stands at its recorded place and is left out of the
  // origins.
  EXPECT_EQ(desk.plan(false), (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {3432, 0}}, {tvId, {5352, 0}}}}))
      << "the extended TV goes right of the canvas; the main display is restated";
  EXPECT_EQ(desk.plan(true), (Plan{{}, Mirror{tvId, canvasId}, {{1, {0, 0}}, {canvasId, {3432, 0}}}}))
      << "mirroring now: the TV gets no place";
}

// Work screens come between the recorded displays and the canvas: 11 at 3432, 12 at 3432 + 1280 =
// 4712, and the canvas at 4712 + 1280 = 5992.
TEST(AirPlayPlanTest, WorkScreensKeepTheirInnerLayoutRightOfTheMac) {
  // The second pass shifts both work frames by (500, 300) and expects the same plan, so the
  // group's own left and top must be subtracted before it is placed.
  for (double x0 : {0.0, 500.0}) {
    double y0 = x0 == 0 ? 0 : 300;
    Desk desk;
    desk.with(display(11, ours, {0, 2000, 1280, 720})).with(display(12, ours, {0, 3000, 1280, 720}));
    desk.work = {{11, {x0, y0, 1280, 720}}, {12, {x0 + 1280, y0, 1280, 720}}};
    EXPECT_EQ(desk.plan(true, std::nullopt),
              (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {5992, 0}}, {11, {3432, 0}}, {12, {4712, 0}}}}))
        << "work frames from " << x0;
  }
}

TEST(AirPlayPlanTest, NothingRecordedKeepsTheMainDisplayAtTheOrigin) {
  Desk desk;
  desk.with(display(11, ours, {0, 2000, 1280, 720}));
  desk.work = {{11, {0, 0, 1280, 720}}};
  // With an empty record the main display's current width sets the starting edge: 11 goes to 1512
  // and the canvas to 1512 + 1280 = 2792.
  EXPECT_EQ(desk.plan(false, std::nullopt, {}),
            (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {2792, 0}}, {11, {1512, 0}}}}))
      << "the external display, not recorded, stays where it is";
}

// The signs and values tell the rounding rules apart: half-to-even would turn 2.5 into 2, and
// rounding halves upwards would turn -1.5 into -1, where 3 and -2 are expected.
TEST(AirPlayPlanTest, PlacesRoundHalvesAwayFromZero) {
  // Only display 2 recorded, at a fractional place: the canvas, display 2 and
  // the work screens all take fractional wanted places.
  struct Case {
    double macLeft;
    double canvasX, macX, work11X, work12X;
  } cases[] = {
      {0.5, 303, 1, 101, 203},
      {-0.5, 302, -1, 100, 202},
      {2.5, 305, 3, 103, 205},
      {-1.5, 301, -2, 99, 201},
  };
  for (const auto& c : cases) {
    Desk desk;
    desk.with(display(11, ours, {0, 2000, 100, 100})).with(display(12, ours, {0, 3000, 100, 100}));
    desk.work = {{11, {0, 0, 100, 100}}, {12, {102.5, 2.5, 100, 100}}};
    // For macLeft 0.5 the right edge is 100.5, so 11 rounds to 101 and 12 lands on 100.5 + 102.5 =
    // 203. The work group is 202.5 wide, which puts the canvas at 303. Adding up rounded places
    // instead would give other numbers. Display 1 is missing from this non-empty record and gets
    // no place.
    auto p = desk.plan(false, std::nullopt, {{2, {c.macLeft, 1200.5, 100, 100}}});
    EXPECT_EQ(p.origins, (Origins{{2, {c.macX, 1201}},
                                  {canvasId, {c.canvasX, 0}},
                                  {11, {c.work11X, 0}},
                                  {12, {c.work12X, 3}}}))
        << c.macLeft;
  }
}

TEST(AirPlayPlanTest, SettledDisplaysGiveTheEmptyPlan) {
  Desk desk;
  desk[canvasId].bounds = {3432, 0, 1920, 1080};
  desk.with(mirroring(airPlayTv(tvId, {3432, 0, 1920, 1080}), canvasId));
  // When nothing has to move or change its mirroring, even the main display's restated origin is
  // left out, so the plan compares equal to a default one.
  EXPECT_EQ(desk.plan(true), Plan{});
  // The canvas moved away: placed again, and the main display restated.
  desk[canvasId].bounds.x = -1920;
  EXPECT_EQ(desk.plan(true), (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {3432, 0}}}}));
}

TEST(AirPlayPlanTest, TvMirroringAnotherDisplay) {
  Desk desk;
  desk.with(mirroring(airPlayTv(tvId, {0, 0, 1512, 982}), 1));
  // The list of displays to release names 1, the display the TV copies, and not the TV itself.
  EXPECT_EQ(desk.plan(true), (Plan{{1}, Mirror{tvId, canvasId}, {{1, {0, 0}}, {canvasId, {3432, 0}}}}))
      << "the built-in display is released and placed although it does not move";
  EXPECT_EQ(desk.plan(false), (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {3432, 0}}}}))
      << "no mirror wanted: the TV copy stays and gets no place";

  // The TV copies work screen 11 here. It is still redirected to the canvas, but without the
  // release that the built-in display needed above.
  Desk working;
  working.with(display(11, ours, {4000, 0, 1280, 720})).with(mirroring(airPlayTv(tvId, {4000, 0, 1280, 720}), 11));
  working.work = {{11, {0, 0, 1280, 720}}};
  auto p = working.plan(true);
  EXPECT_THAT(p.unmirror, ::testing::IsEmpty()) << "a work screen the TV mirrors is not released";
  EXPECT_EQ(p.mirror, (Mirror{tvId, canvasId}));
}

// For displays other than the TV, the copy itself is released. Display 2 then returns to its
// recorded place at 1512, while 3 has no record to return to.
TEST(AirPlayPlanTest, CopiesAreReleasedAndPlaced) {
  Desk desk;
  desk[2].mirrorsID = canvasId;  // the external display copies the canvas
  desk[2].bounds = {3432, 0, 1920, 1080};
  desk.with(mirroring(monitor(3, {0, 0, 800, 600}), 77));  // copies a display that is gone
  desk.with(airPlayTv(tvId, {5352, 0, 1920, 1080}));
  EXPECT_EQ(desk.plan(true), (Plan{{2, 3}, Mirror{tvId, canvasId}, {{1, {0, 0}}, {2, {1512, 0}}, {canvasId, {3432, 0}}}}))
      << "3 is released but has no wanted place";
}

// Both displays are away from their recorded place and still get no origin, one because it is a
// copy and the other because it is inactive. The canvas stays at 3432, so the recorded frame of
// display 2 keeps counting towards the right edge.
TEST(AirPlayPlanTest, CopiesAndInactiveDisplaysStayUnplaced) {
  Desk desk;
  desk[2].mirrorsID = 1;  // a Mac display copying another: not ours to release
  desk[2].bounds = {0, 0, 1920, 1080};
  EXPECT_EQ(desk.plan(false, std::nullopt), (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {3432, 0}}}}));
  Desk idle;
  idle[2].active = false;
  idle[2].bounds.x = 9000;
  EXPECT_EQ(idle.plan(false, std::nullopt), (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {3432, 0}}}}));
}

TEST(AirPlayPlanTest, MainDisplayAnchorNeedsAnEligibleMain) {
  Desk desk;
  desk[1].mirrorsID = 2;  // the main display copies another Mac display
  EXPECT_EQ(desk.plan(false, std::nullopt), (Plan{{}, {}, {{canvasId, {3432, 0}}}}));
  Desk shifted;  // recorded main display not at (0, 0) of its own record: W[main] is still (0, 0)
  auto before = recorded;
  before[1] = {100, 50, 1512, 982};
  before[2] = {1612, 50, 1920, 1080};
  // Recorded places are taken relative to the recorded main display: the right edge is 1612 + 1920
  // - 100 = 3432, and display 2 wants (1612 - 100, 50 - 50) = (1512, 0), where it already is.
  EXPECT_EQ(shifted.plan(false, std::nullopt, before), (Plan{{}, {}, {{1, {0, 0}}, {canvasId, {3432, 0}}}}));
}

// A stop plan in these cases changes mirroring and gives no origins. It points the TV at the main
// display and releases other copies of the canvas. Without a TV id, display 20 counts as one more
// copy to release, and without a main display the plan is empty.
TEST(AirPlayStopPlanTest, TvGoesBackToTheMainDisplay) {
  const auto mac = builtin(1, {0, 0, 1512, 982});
  const auto external = monitor(2, {1512, 0, 1920, 1080});
  const auto canvas = display(canvasId, ours, {-1920, 0, 1920, 1080});
  const auto tv = airPlayTv(tvId, {-1920, 0, 1920, 1080});
  struct Case {
    const char* what;
    DisplayList displays;
    std::optional<std::uint32_t> tv;
    Plan plan;
  } cases[] = {
      {"TV on the canvas", {mac, external, canvas, mirroring(tv, canvasId), mirroring(monitor(3, {}), canvasId)}, tvId,
       {{3}, Mirror{tvId, 1}, {}}},
      {"TV already on the main display", {mac, external, canvas, mirroring(tv, 1)}, tvId, {}},
      {"TV on another display, released", {mac, external, canvas, mirroring(tv, 2)}, tvId, {{2}, Mirror{tvId, 1}, {}}},
      {"TV on a display that is gone", {mac, canvas, mirroring(tv, 2)}, tvId, {{}, Mirror{tvId, 1}, {}}},
      {"extended TV", {mac, canvas, tv}, tvId, {{}, Mirror{tvId, 1}, {}}},
      {"TV gone: only copies", {mac, mirroring(canvas, 1)}, tvId, {{canvasId}, {}, {}}},
      {"no TV", {mac, canvas, mirroring(tv, canvasId)}, std::nullopt, {{tvId}, {}, {}}},
      {"main display gone", {external, canvas, mirroring(tv, canvasId)}, tvId, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AirPlay::stopPlan(c.displays, 1, canvasId, c.tv), c.plan) << c.what;
}

// The canvas is a zone only while it is no copy, has an area, does not overlap the main display
// and does not sit at the origin. Sharing just an edge, as at x = 1512, is no overlap. The canvas
// zone comes first even when the TV is listed before it.
TEST(AirPlayForbiddenTest, CanvasAndExtendedTvAreZonesOfTheirOwn) {
  const auto mac = builtin(1, {0, 0, 1512, 982});
  const Rect canvasRect{-1920, 0, 1920, 1080}, tvRect{-3840, 0, 1920, 1080};
  const auto canvas = display(canvasId, ours, canvasRect);
  const auto tv = airPlayTv(tvId, tvRect);
  struct Case {
    const char* what;
    DisplayList displays;
    // Passed in directly rather than derived from the displays, so a case can show that the link
    // decides whether the TV becomes a zone.
    AirPlayLink link;
    std::vector<Rect> zones;
  } cases[] = {
      {"TV mirrors the canvas", {mac, canvas, mirroring(airPlayTv(tvId, canvasRect), canvasId)},
       AirPlayLink::mirroringCanvas, {canvasRect}},
      {"extended TV", {mac, tv, canvas}, AirPlayLink::extended, {canvasRect, tvRect}},
      {"TV not extended", {mac, canvas, tv}, AirPlayLink::mirroringOther, {canvasRect}},
      {"canvas mirroring", {mac, mirroring(canvas, 1), tv}, AirPlayLink::extended, {tvRect}},
      {"canvas over the main display", {mac, display(canvasId, ours, {1000, 500, 1920, 1080})},
       AirPlayLink::waiting, {}},
      {"canvas at the origin", {builtin(1, {-1512, 0, 1512, 982}, false), display(canvasId, ours, {0, 0, 1920, 1080})},
       AirPlayLink::waiting, {}},
      {"canvas touching the main display only along an edge", {mac, display(canvasId, ours, {1512, 0, 1920, 1080})},
       AirPlayLink::waiting, {{1512, 0, 1920, 1080}}},
      {"empty canvas", {mac, display(canvasId, ours, {-1920, 0, 0, 1080})}, AirPlayLink::waiting, {}},
      {"canvas gone", {mac, tv}, AirPlayLink::extended, {tvRect}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AirPlay::forbidden(c.displays, canvasId, tvId, c.link), c.zones) << c.what;
  }
}

// The point is clamped to each rectangle shrunk by one on each side, so x = -10 becomes 1 and x =
// 3000 becomes 1919. A width of 1.5 leaves no room and the rectangle is skipped, while a width of
// 2 leaves the single column -99. In the first tie both candidates are 11 away; moving the right
// one to 1929 makes it 10 away, and it wins although listed second.
TEST(AirPlayNearestPointTest, NearestAllowedPointOneInside) {
  const Rect screen{0, 0, 1920, 1080};
  struct Case {
    Point point;
    std::vector<Rect> allowed;
    std::optional<Point> nearest;
  } cases[] = {
      {{-10, 500}, {screen}, Point{1, 500}},
      {{3000, 2000}, {screen}, Point{1919, 1079}},
      {{500, 500}, {screen}, Point{500, 500}},
      {{-10, 500}, {{-100, 0, 1.5, 1080}}, std::nullopt},
      {{-10, 500}, {{-100, 0, 1.5, 1080}, screen}, Point{1, 500}},
      {{-10, 500}, {{-100, 0, 2, 1080}}, Point{-99, 500}},
      {{5, 5}, {}, std::nullopt},
      // Equally near: the earlier rectangle.
      {{1920, 500}, {{1930, 0, 100, 1080}, {0, 0, 1910, 1080}}, Point{1931, 500}},
      {{1920, 500}, {{0, 0, 1910, 1080}, {1930, 0, 100, 1080}}, Point{1909, 500}},
      {{1920, 500}, {{0, 0, 1910, 1080}, {1929, 0, 100, 1080}}, Point{1930, 500}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AirPlay::nearestPoint(c.point, c.allowed), c.nearest) << c.point;
  }
}

}  // namespace
}  // namespace pelorin
