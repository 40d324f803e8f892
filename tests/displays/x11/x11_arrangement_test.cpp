// Placement, re-assertion and restore of virtual screens on Xorg with the
// dummy driver, checked with xrandr.
#include "displays/display_arrangement.h"
#include "x11_fixture.h"

namespace pelorin {
namespace {

using namespace x11_fixture;
using platform::DisplayId;

// xrandr positions relative to DUMMY0.
std::map<std::string, Point> relative(const std::vector<Monitor>& monitors) {
  // X places its monitors from (0, 0) upwards, so screens on the left push DUMMY0 to the right.
  // With two 1280-wide screens there, DUMMY0 is at 2560 and DUMMY1 at 0, which becomes -2560 here.
  Point origin;
  for (const auto& m : monitors) {
    if (m.name == "DUMMY0") origin = {static_cast<double>(m.x), static_cast<double>(m.y)};
  }
  std::map<std::string, Point> result;
  for (const auto& m : monitors) result[m.name] = {m.x - origin.x, m.y - origin.y};
  return result;
}

TEST_F(XorgDummyTest, TwoScreensOnEachSideOfTheOutput) {
  const auto original = monitors();
  struct Case {
    DisplayPosition side;
    // Tiles keep their left-to-right order on either side: on the left the first starts at -2 *
    // 1280 and the second ends where DUMMY0 begins. Above and below, the row starts at DUMMY0's
    // left edge.
    Point first, second;  // relative to DUMMY0
  } cases[] = {
      {DisplayPosition::left, {-2560, 0}, {-1280, 0}},
      {DisplayPosition::right, {1920, 0}, {3200, 0}},
      {DisplayPosition::above, {0, -720}, {1280, -720}},
      {DisplayPosition::below, {0, 1080}, {1280, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(display_position::rawValue(c.side));
    DisplayArrangement arrangement(server, queue);
    std::vector<Handle> handles;
    std::vector<DisplayId> ids;
    for (std::uint32_t serial : {1u, 2u}) {
      std::uint32_t width = 1280, height = 720, id = 0;
      handles.push_back(own(pn_virtual_display_create_modes(&width, &height, 1, serial, &id)));
      ASSERT_NE(handles.back(), nullptr);
      // The order of the ids is the order of the tiles, so serial 1 becomes the first tile.
      ids.push_back(id);
    }
    arrangement.apply(ids, TileLayout(2, 1920, 1080), c.side, false, {}, Size{1280, 720}, {}, 0);
    auto positions = relative(monitors());
    EXPECT_EQ(positions["DUMMY1"], c.first);
    EXPECT_EQ(positions["DUMMY2"], c.second);
    EXPECT_TRUE(server->display(server->onlineDisplays()->front())) << "list readable";
    EXPECT_EQ(server->display(ids[0])->bounds.x, c.first.x) << "our coordinates: DUMMY0 stays main at (0, 0)";

    // The screens have to be gone before the restore is asked for. This also frees serials 1 and 2
    // for the next side.
    handles.clear();
    // An empty optional means no answer yet, which a plain bool could not tell apart from the
    // expected false.
    std::optional<bool> restored;
    arrangement.restoreAfterRemoving([&](bool r) { restored = r; });
    // Each round of the wait moves the queue on by 50 ms, so that delayed work of the restore gets
    // its turn.
    EXPECT_TRUE(testing::waitForEvent("the layout's restore", [&] { return restored.has_value(); },
                             [&] { queue.advance(std::chrono::milliseconds(50)); }));
    EXPECT_EQ(restored, false) << "nothing moved the output";
    EXPECT_EQ(monitors(), original);
  }
}

TEST_F(XorgDummyTest, MovedScreenIsPutBackAndTheLayoutRestored) {
  // A second real output on the right: P = DUMMY0 (main), Q = DUMMY1.
  xrandr({"--addmode", "DUMMY1", "1920x1080"});
  xrandr({"--output", "DUMMY1", "--mode", "1920x1080", "--pos", "1920x0"});
  const auto original = monitors();
  ASSERT_EQ(original.size(), 2u);

  DisplayArrangement arrangement(server, queue);
  std::uint32_t width = 1280, height = 720, tv = 0;
  // DUMMY0 and DUMMY1 are both in use by now, so the virtual screen lands on DUMMY2.
  Handle handle = own(pn_virtual_display_create_modes(&width, &height, 1, 1, &tv));
  ASSERT_NE(handle, nullptr);
  arrangement.apply({tv}, TileLayout(1, 1920, 1080), DisplayPosition::left, true, {}, std::nullopt, {}, 0);
  // The new screen is on the left and takes the main role. P moves right by its width, to 1280,
  // and Q follows at 1280 + 1920 = 3200.
  EXPECT_EQ(monitors(), (std::vector<Monitor>{{"DUMMY0", 1920, 1080, 1280, 0, false},
                                              {"DUMMY1", 1920, 1080, 3200, 0, false},
                                              {"DUMMY2", 1280, 720, 0, 0, true}}));

  // Moved behind the program's back, then put back.
  EXPECT_FALSE(arrangement.reassertIfMoved());
  // This is 10 pixels off the 3200 that was applied.
  xrandr({"--output", "DUMMY1", "--pos", "3210x0"});
  EXPECT_TRUE(arrangement.reassertIfMoved());
  // The earlier call found nothing to correct and is not counted.
  EXPECT_EQ(arrangement.reasserts, 1);
  EXPECT_EQ(relative(monitors())["DUMMY1"], (Point{1920, 0}));

  // The session ends; the system then gives the main role to Q.
  handle.reset();
  // Q as primary differs from the original layout, where P was, so the restore has something to
  // change and reports true.
  xrandr({"--output", "DUMMY1", "--primary"});
  std::optional<bool> restored;
  arrangement.restoreAfterRemoving([&](bool r) { restored = r; });
  EXPECT_TRUE(testing::waitForEvent("the layout's restore", [&] { return restored.has_value(); },
                           [&] { queue.advance(std::chrono::milliseconds(50)); }));
  EXPECT_EQ(restored, true);
  EXPECT_EQ(monitors(), original);
}

}  // namespace
}  // namespace pelorin
