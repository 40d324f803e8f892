// The Wayland pointer: the streams' reports in the display service's
// desktop coordinates, wherever their displays are and go.
#include "platform/pointer/portal/portal_pointer.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/display/sim/sim_display_server.h"

namespace pelorin::platform {
namespace {

class PortalPointerTest : public ::testing::Test {
 protected:
  PortalPointerTest() {
    desk = displays->addDisplay({.name = "Bureau", .modes = {{1, 1280, 720, 1280, 720, 60}}});
    screen = displays->addDisplay({.name = "Virtuel", .origin = {1280, 0}, .modes = {{1, 1920, 1080, 1920, 1080, 60}}});
    pointer->followDisplays(displays);
  }

  std::shared_ptr<SimDisplayServer> displays = std::make_shared<SimDisplayServer>();
  DisplayId desk = 0, screen = 0;
  std::shared_ptr<PortalPointer> pointer = std::make_shared<PortalPointer>();
  const int streamOfDesk = 0, streamOfScreen = 0, streamOfWindow = 0;
};

// A stream's place is its display's place now: left of, above or below the
// main display, and after a move while the stream runs (the copy of the
// places follows the display service's reconfigurations). The compositor's
// origin of the stream only stands for displays the service does not know.
TEST_F(PortalPointerTest, LocationsAreOnTheStreamsDisplayWhereverItIs) {
  const struct {
    const char* where;
    DisplayPoint origin;  // of the display on the desktop
    DisplayPoint expected;
  } cases[] = {
      {"right", {1280, 0}, {1380, 50}},
      {"left", {-1920, 0}, {-1820, 50}},
      {"above", {0, -1080}, {100, -1030}},
      {"below, moved live", {0, 720}, {100, 770}},
  };
  // The portal gives the layout's corner as the compositor's (0, 0): here
  // a stale corner of the screen, which must play no part.
  pointer->update(&streamOfScreen, {screen, {0, 0}}, {100, 50}, DisplayPoint{2, 3}, 0, 0, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    displays->moveDisplay(screen, c.origin);
    EXPECT_EQ(pointer->location(), c.expected);
  }
  // A window, and a display the service does not list: the stream's origin.
  pointer->update(&streamOfWindow, {0, {40, 30}}, {5, 6}, std::nullopt, 0, 0, nullptr);
  EXPECT_EQ(pointer->location(), (DisplayPoint{45, 36}));
  pointer->update(&streamOfWindow, {4242, {40, 30}}, {5, 6}, std::nullopt, 0, 0, nullptr);
  EXPECT_EQ(pointer->location(), (DisplayPoint{45, 36}));
}

// Each stream reports on its own thread: a stream the pointer left may say
// so after the stream it went to has shown it. Only the stream that showed
// it last hides it.
TEST_F(PortalPointerTest, OnlyTheStreamThatShowsThePointerHidesIt) {
  const std::vector<std::uint32_t> pixels(4, 0xFFFFFFFFu);
  pointer->update(&streamOfDesk, {desk, {}}, {10, 10}, DisplayPoint{0, 0}, 2, 2, &pixels);
  pointer->update(&streamOfScreen, {screen, {}}, {20, 30}, std::nullopt, 0, 0, nullptr);
  pointer->hide(&streamOfDesk);
  EXPECT_EQ(pointer->location(), (DisplayPoint{1300, 30}));
  ASSERT_TRUE(pointer->image());
  EXPECT_EQ(pointer->image()->width, 2);
  pointer->hide(&streamOfScreen);
  EXPECT_EQ(pointer->location(), std::nullopt);
  EXPECT_EQ(pointer->image(), std::nullopt);
}

}  // namespace
}  // namespace pelorin::platform
