// Which display is the TV, which are the computer's own, and the link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "airplay_fixtures.h"

namespace pelorin {
namespace {

using namespace airplay_fixtures;
using AirPlay::DisplayList;
using AirPlay::DisplaySet;

const Rect hd{5000, 0, 1920, 1080};

// Changes the pixels and leaves the bounds alone, so the cases with 0 or 1 pixels show that the
// choice goes by pixelSize.
AirPlayDisplay withPixels(AirPlayDisplay d, double w, double h) {
  d.pixelSize = {w, h};
  return d;
}

AirPlayDisplay asBuiltin(AirPlayDisplay d) {
  d.builtin = true;
  return d;
}

// A candidate has the AirPlay vendor, is neither built in nor one of ours, and is more than one
// pixel wide and high. One with the expected name wins whatever its model and even if it was
// present before; the lowest number decides between several. Otherwise there must be exactly one
// new display of the known model, and either it has no name or none is expected. Two such displays
// give no TV rather than a guess.
TEST(AirPlayTvTest, ChoosesTheTvDisplay) {
  const auto mac = builtin(1, {0, 0, 1512, 982});
  struct Case {
    const char* what;
    DisplayList displays;
    DisplaySet ours, presentBefore;
    // Compared without surrounding blanks, the no-break space included, and without regard to
    // case, also for accented letters: TÉLÉ matches télé.
    std::optional<std::string> expected;
    std::optional<std::uint32_t> tv;
  } cases[] = {
      {"new AirPlay model, no name expected", {mac, airPlayTv(7, hd)}, {}, {}, {}, 7},
      {"other model with the expected name, trimmed and folded",
       {mac, airPlayTv(7, hd, " \tTÉLÉ du Salon\u00a0\n", 1)}, {}, {}, "télé DU SALON", 7},
      {"other model, another name", {mac, airPlayTv(7, hd, "Cuisine", 1)}, {}, {}, "Salon", {}},
      {"other model, no name expected", {mac, airPlayTv(7, hd, "Salon", 1)}, {}, {}, {}, {}},
      {"other model, unnamed", {mac, airPlayTv(7, hd, {}, 1)}, {}, {}, "Salon", {}},
      {"one pixel wide", {mac, withPixels(airPlayTv(7, hd), 1, 1080)}, {}, {}, {}, {}},
      {"one pixel high", {mac, withPixels(airPlayTv(7, hd), 1920, 1)}, {}, {}, {}, {}},
      {"no current mode", {mac, withPixels(airPlayTv(7, hd, "Salon"), 0, 0)}, {}, {}, "Salon", {}},
      {"two pixels square", {mac, withPixels(airPlayTv(7, hd), 2, 2)}, {}, {}, {}, 7},
      {"built in", {mac, asBuiltin(airPlayTv(7, hd))}, {}, {}, {}, {}},
      {"one of ours", {mac, airPlayTv(7, hd)}, {7}, {}, {}, {}},
      {"not an AirPlay vendor", {mac, withPixels(monitor(7, hd), 1920, 1080)}, {}, {}, {}, {}},
      {"two unnamed new ones", {mac, airPlayTv(9, hd), airPlayTv(7, hd)}, {}, {}, "Salon", {}},
      {"the named one wins over a lower number",
       {mac, airPlayTv(9, hd, "Salon"), airPlayTv(7, hd)}, {}, {}, "Salon", 9},
      {"two with the name: the lowest number",
       {mac, airPlayTv(9, hd, "Salon"), airPlayTv(8, hd, "salon")}, {}, {}, "Salon", 8},
      {"present before without the name, even alone", {mac, airPlayTv(7, hd, "Cuisine")}, {}, {7}, "Salon", {}},
      {"present before, unnamed", {mac, airPlayTv(7, hd)}, {}, {7}, {}, {}},
      {"present before with the name", {mac, airPlayTv(7, hd, "Salon")}, {}, {7}, "Salon", 7},
      {"an old one does not hide a new one", {mac, airPlayTv(3, hd), airPlayTv(7, hd)}, {}, {3}, {}, 7},
      // A lone candidate is taken only when its name cannot contradict.
      {"lone, named as another TV", {mac, airPlayTv(7, hd, "Chambre")}, {}, {}, "Salon", {}},
      {"lone, named, no name expected", {mac, airPlayTv(7, hd, "Chambre")}, {}, {}, {}, 7},
      {"lone, unnamed, name expected", {mac, airPlayTv(7, hd)}, {}, {}, "Salon", 7},
      {"no candidate", {mac}, {}, {}, "Salon", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AirPlay::tv(c.displays, c.ours, c.presentBefore, c.expected), c.tv) << c.what;
  }
}

// Display 2 goes because its master 1 is also one of the computer's. Display 4 stays: what it
// copies is the canvas, which is not in the result, so dropping it would lose that screen
// altogether. Display 5 stays because the built-in flag outweighs the AirPlay vendor.
TEST(AirPlayMacTest, MacScreensKeepOneDisplayPerMirrorSet) {
  const DisplayList displays = {
      display(10, ours, {-1920, 0, 1920, 1080}),        // canvas
      airPlayTv(20, {-3840, 0, 1920, 1080}),            // TV
      mirroring(monitor(2, {0, 0, 1512, 982}), 1),      // copies the built-in display
      builtin(1, {0, 0, 1512, 982}),                    // master
      monitor(3, {1512, 0, 2560, 1440}),                // on its own
      mirroring(monitor(4, {-1920, 0, 1920, 1080}), 10),  // copies the canvas: stays
      asBuiltin(display(5, aapl, {4072, 0, 100, 100})),   // built in despite its vendor
  };
  std::vector<std::uint32_t> ids;
  for (const auto& d : AirPlay::macScreens(displays)) ids.push_back(d.id);
  EXPECT_THAT(ids, ::testing::ElementsAre(1, 3, 4, 5));
}

// The rules are tried in order: marked main, built in, alone, nearest, lowest number. A display of
// ours takes no part, whether it is known by its vendor, as 10 is, or by its number, as 2 is.
TEST(AirPlayMacTest, MacMainChoice) {
  // builtin marks its display as main unless told otherwise, so the copy case has to take the mark
  // off to reach the built-in rule.
  auto unmarked = [](AirPlayDisplay d) {
    d.main = false;
    return d;
  };
  auto marked = [](AirPlayDisplay d) {
    d.main = true;
    return d;
  };
  struct Case {
    const char* what;
    // Distance runs from 0,0 to the nearest point of the bounds, not to their corner. In the tie,
    // 8 spans y -1080 to 0 and 7 spans x -1920 to 0, so both touch 0,0 and the lower number wins.
    // In the hypotenuse case 5 is √(30² + 40²) = 50 away against 51 for 6; a plain sum would give
    // 70 and pick 6.
    DisplayList displays;
    DisplaySet ours;
    std::optional<std::uint32_t> main;
  } cases[] = {
      {"the one marked main", {builtin(1, {0, 0, 1512, 982}, false), marked(monitor(2, {1512, 0, 1920, 1080}))}, {}, 2},
      {"else the built-in one", {monitor(2, {0, 0, 1920, 1080}), builtin(3, {1920, 0, 1512, 982}, false)}, {}, 3},
      {"else a lone candidate", {marked(display(10, ours, {0, 0, 1920, 1080})), monitor(4, {1920, 0, 800, 600})}, {}, 4},
      {"else the nearest to the origin",
       {monitor(5, {2560, 0, 1280, 1024}), monitor(6, {-1920, 0, 1920, 1080})}, {}, 6},
      {"a tie goes to the lowest number",
       {monitor(8, {0, -1080, 1920, 1080}), monitor(7, {-1920, 0, 1920, 1080})}, {}, 7},
      {"distance as a hypotenuse",
       {monitor(6, {0, 51, 100, 100}), monitor(5, {30, 40, 100, 100})}, {}, 5},
      {"ours are left out by number", {marked(monitor(2, {0, 0, 1920, 1080})), monitor(3, {1920, 0, 800, 600})}, {2}, 3},
      {"a copy still counts", {mirroring(unmarked(builtin(1, {0, 0, 1512, 982})), 2), monitor(2, {0, 0, 1512, 982})}, {}, 1},
      {"none", {display(10, ours, {0, 0, 1920, 1080}), airPlayTv(20, {1920, 0, 1920, 1080})}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AirPlay::macMain(c.displays, c.ours), c.main) << c.what;
}

// A TV without a number, or not online, is waiting before any mirror is looked at. The TV copying
// the canvas then wins over other copies. Failing that, a canvas or TV that copies something or is
// copied gives mirroringOther. An external display that copies the built-in one touches neither,
// so the TV still counts as extended.
TEST(AirPlayLinkTest, LinkStates) {
  const auto mac = builtin(1, {0, 0, 1512, 982});
  const auto canvas = display(10, ours, {-1920, 0, 1920, 1080});
  const auto tv = airPlayTv(20, {-3840, 0, 1920, 1080});
  const auto external = monitor(2, {1512, 0, 1920, 1080});
  struct Case {
    const char* what;
    std::optional<std::uint32_t> tv;
    DisplayList displays;
    AirPlayLink link;
  } cases[] = {
      {"no TV number", {}, {mac, canvas, tv}, AirPlayLink::waiting},
      {"TV not online", 20, {mac, canvas}, AirPlayLink::waiting},
      {"TV mirrors the canvas", 20, {mac, canvas, mirroring(tv, 10)}, AirPlayLink::mirroringCanvas},
      {"the canvas wins over other copies", 20, {mac, mirroring(canvas, 1), mirroring(tv, 10)},
       AirPlayLink::mirroringCanvas},
      {"an external display mirrors the canvas", 20, {mac, canvas, tv, mirroring(external, 10)},
       AirPlayLink::mirroringOther},
      {"an external display mirrors the TV", 20, {mac, canvas, tv, mirroring(external, 20)},
       AirPlayLink::mirroringOther},
      {"the canvas mirrors something", 20, {mac, mirroring(canvas, 1), tv}, AirPlayLink::mirroringOther},
      {"TV mirrors the built-in display", 20, {mac, canvas, mirroring(tv, 1)}, AirPlayLink::mirroringOther},
      {"TV on its own", 20, {mac, canvas, tv, mirroring(external, 1)}, AirPlayLink::extended},
  };
  for (const auto& c : cases) EXPECT_EQ(AirPlay::link(c.tv, c.displays, 10), c.link) << c.what;
}

// Listed are copies of the masters in the first argument, copies of a display that is gone, and
// the canvas when it copies something. Display 2 copies 1, which is online and not among those
// masters, so it stays. The result keeps the order and the repeats of the list.
TEST(AirPlayCopiesTest, CopiesToRelease) {
  const DisplayList displays = {
      builtin(1, {0, 0, 1512, 982}),
      mirroring(monitor(2, {0, 0, 1512, 982}), 1),   // copy of a Mac display: stays
      mirroring(monitor(3, {0, 0, 1920, 1080}), 99),  // copies a display that is gone
      mirroring(display(10, ours, {0, 0, 1512, 982}), 1),  // the canvas copies something
      mirroring(airPlayTv(20, {0, 0, 1920, 1080}), 10),    // the TV: never
      mirroring(monitor(4, {0, 0, 1920, 1080}), 20),       // copy of a master
      mirroring(monitor(4, {0, 0, 1920, 1080}), 20),       // repeated number: kept
      mirroring(monitor(5, {0, 0, 1920, 1080}), 10),       // copy of the canvas
  };
  // Display 20 is a master and also the TV: both entries of its copy 4 are released, while 20
  // itself is not, although it copies master 10.
  EXPECT_THAT(AirPlay::copies({20, 10}, displays, 10, 20), ::testing::ElementsAre(3, 10, 4, 4, 5));
  // Without a TV number it is an ordinary display: listed, as it copies a master.
  EXPECT_THAT(AirPlay::copies({10}, displays, 10, std::nullopt), ::testing::ElementsAre(3, 10, 20, 5));
}

TEST(AirPlayConstantsTest, CanvasAndScreenCounts) {
  // The mirroringOther instruction quotes this same name, so a new canvas name changes that text
  // too.
  EXPECT_EQ(AirPlay::canvasName(), "Orvanta \u2014 Toile TV");
  EXPECT_EQ(&AirPlay::canvasName(), &AirPlay::canvasName()) << "worked out once";
  EXPECT_EQ(AirPlay::canvasSize, (Size{1920, 1080}));
  EXPECT_THAT(AirPlay::screenCounts, ::testing::ElementsAre(1, 2));
  EXPECT_THAT(AirPlay::displayModels, ::testing::ElementsAre(0x61697270u));
}

}  // namespace
}  // namespace pelorin
