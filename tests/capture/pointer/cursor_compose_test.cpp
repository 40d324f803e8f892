/*
 * Checks composing an enlarged pointer into a video picture, down to which pixels turn dark. The
 * fixture maps one 1440 × 900 display into a white 1920 × 1080 picture and gives the pointer a
 * black 10 × 10 image. The first compose or draw has no layer yet and starts a preparation; once
 * settle has let it finish, later calls return a copy with the pointer on it. Tests must therefore
 * go through that first call and settle before they look at pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "capture/cursor_overlay.h"
#include "overlay_fixture.h"

namespace pelorin {
namespace {

using platform::DisplayPoint;

std::shared_ptr<video::Picture> whitePicture(int width, int height) {
  std::shared_ptr<video::Picture> picture = video::Picture::make(width, height);
  picture->fillBlack();
  // Writes width bytes per row and steps by the stride, so any padding after the visible bytes
  // stays untouched.
  for (int row = 0; row < height; ++row) std::memset(picture->plane(0) + row * picture->stride(0), 235, width);
  picture->attachments = {1, 1, 1};
  return picture;
}

// Rows are compared over their visible bytes, each picture with its own stride, since padding may
// differ. Row counts and widths come from a, so b must be at least as large.
bool samePixels(const video::Picture& a, const video::Picture& b) {
  for (int plane = 0; plane < 2; ++plane)
    for (int row = 0; row < a.planeRows(plane); ++row)
      if (std::memcmp(a.plane(plane) + row * a.stride(plane), b.plane(plane) + row * b.stride(plane),
                      a.planeWidthBytes(plane)) != 0)
        return false;
  return true;
}

using testing::luma;

struct ComposeFixture : testing::OverlayFixture {
  platform::DisplayId display = addDisplay(0, 0, 1440, 900);
  std::shared_ptr<video::Picture> picture = whitePicture(1920, 1080);
  std::shared_ptr<video::Picture> original = whitePicture(1920, 1080);

  ComposeFixture() {
    // 10 × 10 opaque black, hot spot at the top left.
    pointer->setImage(testing::pointerImage(std::vector<std::string>(10, "##########"), {0, 0}));
    // Has to come before refreshShape: an overlay at 100 % or without regions does not read the
    // pointer image, and shape() would stay empty.
    overlay->configure({{display, {}}}, 200);
    overlay->refreshShape();
  }
  // The first picture goes out as it is and asks for the layer.
  std::shared_ptr<const video::Picture> composeReady() {
    auto first = overlay->compose(picture);
    settle();
    return first;
  }
};

TEST(CursorComposeTest, ThePointerStandsAtItsMappedPlaceOnACopy) {
  ComposeFixture f;
  f.pointer->setLocation(DisplayPoint{100, 50});
  EXPECT_EQ(f.composeReady(), f.picture) << "no layer yet: the picture itself";
  auto out = f.overlay->compose(f.picture);
  ASSERT_NE(out, f.picture);
  EXPECT_TRUE(samePixels(*f.picture, *f.original)) << "the input is never drawn into";
  EXPECT_EQ(out->attachments, f.picture->attachments);
  // 1440 × 900 shown at 1.2 from x = 96; 200 % gives 2.4: the hot spot at
  // (96 + 120, 60), 24 pixels across.
  for (int x : {216, 227, 239}) EXPECT_LT(luma(*out, x, 60), 200) << x;
  for (int y : {60, 83}) EXPECT_LT(luma(*out, 227, y), 200) << y;
  EXPECT_EQ(luma(*out, 215, 60), 235);
  EXPECT_EQ(luma(*out, 240, 60), 235);
  EXPECT_EQ(luma(*out, 227, 59), 235);
  EXPECT_EQ(luma(*out, 227, 84), 235);
  EXPECT_EQ(luma(*out, 227, 70), 16) << "opaque black inside";
}

TEST(CursorComposeTest, PositionsRoundHalfAwayFromZero) {
  ComposeFixture f;
  auto shape = *f.overlay->shape();
  // Scale 0.2 shrinks the 10-point image to 2 pixels, so a rounding error of one column shows up
  // at once.
  auto draw = [&](DisplayPoint tip) { return f.overlay->draw(CursorOverlay::Pointer{shape, 0.2, tip}, *f.picture); };
  EXPECT_FALSE(draw({10, 10})) << "no layer yet";
  ComposeFixture::settle();
  // Negative halves move away from zero too: -0.5 gives -1, so the layer covers columns -1 and 0
  // and darkens just column 0. With -1.5 it covers -2 and -1, and no pixel of the row may change.
  struct Case {
    double x;
    int firstCovered;
  } cases[] = {{10.5, 11}, {10.49, 10}, {-0.5, -1}, {-1.5, -2}, {0.5, 1}};
  for (const auto& c : cases) {
    auto out = draw({c.x, 4});
    ASSERT_TRUE(out) << c.x;
    // The 2-pixel-wide layer covers firstCovered and the column after it.
    for (int x = 0; x < 16; ++x) {
      bool covered = x == c.firstCovered || x == c.firstCovered + 1;
      EXPECT_EQ(luma(*out, x, 4) < 235, covered) << c.x << " at " << x;
    }
  }
}

TEST(CursorComposeTest, OnceABufferIsMadeACopyGoesOut) {
  ComposeFixture f;
  auto shape = *f.overlay->shape();
  f.overlay->draw(CursorOverlay::Pointer{shape, 2, {0, 0}}, *f.picture);
  ComposeFixture::settle();
  // A tip that is far off, infinite or not a number must be clipped before it becomes a pixel
  // index. The result is still a picture, with the same pixels as the input.
  for (DisplayPoint tip : {DisplayPoint{-100, -100}, DisplayPoint{1e12, 5}, DisplayPoint{-1e300, 1e300},
                          DisplayPoint{std::nan(""), INFINITY}}) {
    auto out = f.overlay->draw(CursorOverlay::Pointer{shape, 2, tip}, *f.picture);
    ASSERT_TRUE(out) << tip.x;
    EXPECT_TRUE(samePixels(*out, *f.picture)) << tip.x;
  }
  // Pictures of another size get a pool of their own size.
  auto small = whitePicture(64, 36);
  auto out = f.overlay->draw(CursorOverlay::Pointer{shape, 2, {4, 4}}, *small);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->hasSize(64, 36));
  EXPECT_EQ(f.overlay->pool()->width(), 64);
}

TEST(CursorComposeTest, NothingIsDrawnWithoutAVisiblePointerOnARegion) {
  ComposeFixture f;
  f.pointer->setLocation(DisplayPoint{100, 50});
  f.composeReady();
  struct Case {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"outside every display", [&] { f.pointer->setLocation(DisplayPoint{2000, 50}); }},
      {"still for 3 s", [&] { f.advance(3'000'000'000); }},
      {"inactive", [&] { f.overlay->setPercent(100); }},
      {"no regions", [&] { f.overlay->configure({}, 200); }},
  };
  // The changes leave the overlay hidden, inactive or without regions, so every round first
  // restores the drawing state. Calling configure also restarts the three seconds of stillness.
  for (const auto& c : cases) {
    f.overlay->configure({{f.display, {}}}, 200);
    f.pointer->setLocation(DisplayPoint{100, 50});
    ASSERT_NE(f.overlay->compose(f.picture), f.picture) << c.what;
    c.change();
    EXPECT_EQ(f.overlay->compose(f.picture), f.picture) << c.what;
  }
}

}  // namespace
}  // namespace pelorin
