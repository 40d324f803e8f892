/*
 * Checks the overlay against a real X server: another process moves the pointer, the overlay draws
 * it into a white picture, and the changed pixels are measured against computed edges. The pointer
 * comes from X, while displays, queue and clock are the fixture's, so shape polls wait for the
 * test to advance the queue. The layer must be requested and settled before the places are
 * measured.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "capture/cursor_overlay.h"
#include "overlay_fixture.h"
#include "platform/pointer/x11/x11_pointer_source.h"
#include "support/process.h"
#include "support/x_cursor.h"
#include "support/x_server.h"

namespace pelorin {
namespace {

struct Box {
  // Starts inside out, so the first differing pixel sets all four edges; with none, right stays
  // below left.
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // inclusive
};

// Where the luma differs from the white background.
Box drawnBox(const video::Picture& picture) {
  Box box;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (picture.plane(0)[y * picture.stride(0) + x] == 235) continue;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

// The real pointer of a test X server, a 1440 × 900 display shown in a
// 1920 × 1080 picture at 200 %: 2.4 picture pixels per pointer pixel.
TEST(CursorOverlayX11Test, TheServersPointerIsDrawnWhereItStandsAtItsSize) {
  auto server = testing::TestXServer::xvfb(1440, 900);
  ASSERT_TRUE(server->running()) << server->failure();
  auto source = platform::X11PointerSource::connect(server->display().c_str());
  ASSERT_TRUE(source);
  testing::XCursorClient client(server->display());
  ASSERT_TRUE(client.setRootCursor(std::vector<std::string>(12, "############"), 3, 2));
  auto move = [&](int x, int y) {
    auto result = testing::runProcess(
        {"env", "DISPLAY=" + server->display(), "xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
  };

  testing::OverlayFixture f;
  f.pointer.reset();
  auto display = f.addDisplay(0, 0, 1440, 900);
  auto overlay = CursorOverlay::make({source, f.displays, &f.queue, [&] { return f.clock.load(); }});
  overlay->configure({{display, {}}}, 200);
  overlay->startFollowingShape();
  ASSERT_TRUE(overlay->shape());
  EXPECT_EQ(overlay->shape()->width, 12);

  std::shared_ptr<video::Picture> picture = video::Picture::make(1920, 1080);
  picture->fillBlack();
  // Luma 235 is white in video range. Rows are filled one by one because the stride may exceed the
  // width.
  for (int row = 0; row < 1080; ++row) std::memset(picture->plane(0) + row * picture->stride(0), 235, 1920);

  move(100, 50);
  EXPECT_TRUE(overlay->needsFrame());
  overlay->compose(picture);  // asks for the layer
  testing::OverlayFixture::settle();
  struct Case {
    int x, y;
  } places[] = {{100, 50}, {700, 400}, {1439, 0}};
  for (const auto& place : places) {
    move(place.x, place.y);
    EXPECT_TRUE(overlay->needsFrame()) << place.x;
    auto out = overlay->compose(picture);
    // The result must be another picture: the white one is reused as the background for each
    // place.
    ASSERT_NE(out, picture);
    EXPECT_FALSE(overlay->needsFrame()) << "drawn as it stands";
    // The image's top-left corner: the hot spot's place less 2.4 × (3, 2).
    double left = 96 + 1.2 * place.x - 7.2, top = 1.2 * place.y - 4.8;
    Box box = drawnBox(*out);
    EXPECT_NEAR(box.left, std::max(0.0, left), 1) << place.x;
    EXPECT_NEAR(box.top, std::max(0.0, top), 1) << place.x;
    EXPECT_NEAR(box.right + 1, std::min(1920.0, left + 28.8), 1) << place.x;
    // At (1439, 0) top is -4.8, so the picture cuts the image and its bottom edge falls at 24.
    EXPECT_NEAR(box.bottom + 1, top + 28.8, 1) << place.x;
  }

  // A new system pointer is picked up by the next shape poll.
  ASSERT_TRUE(client.setRootCursor({"#"}, 0, 0));
  // Still the old shape: the queue has not advanced since the change.
  EXPECT_FALSE(overlay->needsFrame());
  f.queue.advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(overlay->needsFrame());
  EXPECT_EQ(overlay->shape()->width, 1);
  overlay->stopFollowingShape();
}

}  // namespace
}  // namespace pelorin
