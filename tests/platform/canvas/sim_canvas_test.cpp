// The canvas service's shared rules (fitting, screens) and the in-memory
// backend the engine's tests run on: windows follow the display service's
// screens, screen changes come on the main queue, the layer is a one-slot
// mailbox.
#include "platform/canvas/sim/sim_canvas.h"

#include <gtest/gtest.h>

#include "base/virtual_main_queue.h"
#include "platform/display/sim/sim_display_server.h"

namespace pelorin::platform {

inline std::ostream& operator<<(std::ostream& out, const DisplayRect& r) {
  return out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace {

TEST(AspectFitTest, KeepsTheAspectAndCentres) {
  struct Case {
    double width, height;
    DisplayRect area, expected;
  } cases[] = {
      {1920, 1080, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {640, 480, {0, 0, 1920, 1080}, {240, 0, 1440, 1080}},     // pillar-boxed
      {1920, 800, {0, 0, 1920, 1080}, {0, 140, 1920, 800}},     // letter-boxed
      {960, 540, {100, 50, 1920, 1080}, {100, 50, 1920, 1080}},  // scaled up, area's origin kept
      {0, 480, {0, 0, 1920, 1080}, {}},
      {640, 480, {0, 0, 0, 1080}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aspectFit(c.width, c.height, c.area), c.expected) << c.width << "x" << c.height << " in " << c.area;
  }
}

DisplayMode mode1080() {
  DisplayMode mode;
  mode.id = 1;
  mode.width = 1920;
  mode.height = 1080;
  mode.pixelWidth = 1920;
  mode.pixelHeight = 1080;
  mode.refreshRate = 60;
  return mode;
}

class SimCanvasTest : public ::testing::Test {
 protected:
  base::VirtualMainQueue queue;
  std::shared_ptr<SimDisplayServer> server = std::make_shared<SimDisplayServer>(&queue);
  SimCanvasService canvas{server, queue};

  DisplayId plug(const std::string& name, DisplayPoint origin) {
    SimDisplayPlug wanted;
    wanted.name = name;
    wanted.origin = origin;
    wanted.modes = {mode1080()};
    DisplayId id = server->addDisplay(wanted);
    queue.runUntilIdle();
    return id;
  }
};

TEST_F(SimCanvasTest, WindowFollowsTheScreensAndHearsOfItsScreenChanges) {
  const DisplayId main = plug("Principal", {0, 0});
  const DisplayId side = plug("Côté", {1920, 0});
  EXPECT_EQ(canvas.screenFrame(side), (DisplayRect{1920, 0, 1920, 1080}));

  auto window = canvas.makeWindow(1920, 1080, canvas.makeLayer());
  ASSERT_TRUE(window);
  int told = 0;
  window->setScreenChangeHandler([&] { ++told; });
  EXPECT_EQ(window->currentDisplay(), main);
  EXPECT_FALSE(window->isVisible());

  // Mostly on the side display.
  window->setFrame({1000, 0, 1920, 1080});
  EXPECT_EQ(told, 0);  // told on the queue, not from inside the call
  queue.runUntilIdle();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(window->currentDisplay(), side);
  window->setFrame({1920, 0, 1920, 1080});  // still there: nothing to tell
  queue.runUntilIdle();
  EXPECT_EQ(told, 1);

  // The system moves the side display away: the window is on no screen.
  server->moveDisplay(side, {0, 1080});
  queue.runUntilIdle();
  EXPECT_EQ(told, 2);
  EXPECT_EQ(window->currentDisplay(), std::nullopt);

  // A mirror copy has no screen of its own.
  server->mirror(side, main);
  queue.runUntilIdle();
  EXPECT_EQ(canvas.screenFrame(side), std::nullopt);
  EXPECT_EQ(canvas.screenFrame(main), (DisplayRect{0, 0, 1920, 1080}));

  window->orderFront();
  EXPECT_TRUE(window->isVisible());
  window->close();
  EXPECT_FALSE(window->isVisible());
  window->orderFront();  // a closed window stays closed
  EXPECT_FALSE(window->isVisible());
  window->setFrame({0, 0, 1920, 1080});
  queue.runUntilIdle();
  EXPECT_EQ(told, 2);
}

TEST_F(SimCanvasTest, NothingIsToldAfterTheWindowIsGone) {
  plug("Principal", {0, 0});
  const DisplayId side = plug("Côté", {1920, 0});
  auto window = canvas.makeWindow(1920, 1080, canvas.makeLayer());
  int told = 0;
  window->setScreenChangeHandler([&] { ++told; });
  window->setFrame({1920, 0, 1920, 1080});
  window.reset();  // the notice is on the queue already
  server->removeDisplay(side);
  queue.runUntilIdle();
  EXPECT_EQ(told, 0);
  EXPECT_TRUE(canvas.windows().empty());
}

TEST(SimPictureLayerTest, OneSlotMailbox) {
  SimPictureLayer layer;
  std::shared_ptr<const video::Picture> a(video::Picture::make(16, 16)), b(video::Picture::make(16, 16));
  EXPECT_EQ(layer.status(), PictureLayerStatus::unknown);
  EXPECT_TRUE(layer.isReadyForMoreMediaData());
  layer.enqueue(a, {});
  EXPECT_FALSE(layer.isReadyForMoreMediaData());
  EXPECT_EQ(layer.status(), PictureLayerStatus::rendering);
  layer.enqueue(b, {});  // the newest replaces the pending one
  EXPECT_TRUE(layer.paint());
  EXPECT_EQ(layer.shown(), b);
  EXPECT_FALSE(layer.paint());
  EXPECT_TRUE(layer.isReadyForMoreMediaData());

  // A failed layer takes nothing until flushed; a flush keeps the picture on screen.
  layer.fail();
  layer.enqueue(a, {});
  EXPECT_EQ(layer.pending(), nullptr);
  layer.flush();
  EXPECT_EQ(layer.status(), PictureLayerStatus::unknown);
  EXPECT_EQ(layer.shown(), b);
  layer.enqueue(a, {});
  layer.flushRemovingImage();
  EXPECT_EQ(layer.pending(), nullptr);
  EXPECT_EQ(layer.shown(), nullptr);
}

}  // namespace
}  // namespace pelorin::platform
