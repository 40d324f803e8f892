/*
 * Checks the application icon by sampling single pixels of its 1024 × 1024 rendering, then the
 * widget and the PNG writer that deliver the same picture, and finally the pointer shape and the
 * blur on their own. Expected colours are computed from the default AppIconArt::Colors, with
 * translucent layers blended by over() and compared through distance(). Outside the tile the tests
 * look at alpha instead, since only shadow or nothing is expected there.
 */
#include "ui/kit/icon_art.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "kit_fixture.h"
#include "ui/kit/appearance.h"

namespace pelorin::kit {
namespace {

// Blends `top` at the given opacity onto an opaque `bottom`, channel by channel: at 0.13 the
// result is 13% top and 87% bottom. The returned colour is opaque.
QColor over(const QColor& top, double alpha, const QColor& bottom) {
  auto mix = [&](float a, float b) { return a * alpha + b * (1 - alpha); };
  return QColor::fromRgbF(static_cast<float>(mix(top.redF(), bottom.redF())),
                          static_cast<float>(mix(top.greenF(), bottom.greenF())),
                          static_cast<float>(mix(top.blueF(), bottom.blueF())));
}

// The largest difference in one colour channel, from 0 to 255. Alpha is ignored, so callers that
// need an opaque pixel check that separately.
int distance(QRgb pixel, const QColor& expected) {
  return std::max({std::abs(qRed(pixel) - expected.red()), std::abs(qGreen(pixel) - expected.green()),
                   std::abs(qBlue(pixel) - expected.blue())});
}

class IconArtTest : public kit::testing::KitTest {};

TEST_F(IconArtTest, PixelsOfTheLayers) {
  const AppIconArt::Colors colors;
  // ARGB32 holds colours not multiplied by alpha, so the channels read below compare directly with
  // a QColor.
  const QImage icon = AppIconArt::renderImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(icon.size(), QSize(1024, 1024));
  kit::testing::savePicture(icon, "icon");

  // The last point is near the tile's top-left corner but outside its rounding, so it must be as
  // empty as the image corners.
  for (QPoint corner : {QPoint(0, 0), QPoint(1023, 0), QPoint(0, 1023), QPoint(1023, 1023), QPoint(105, 105)}) {
    EXPECT_EQ(qAlpha(icon.pixel(corner)), 0) << corner.x() << "," << corner.y();
  }
  struct Case {
    QPoint at;
    QColor expected;
    const char* what;
  };
  // Points lie well inside their layer, away from antialiased edges. The two grid samples share
  // row 143 and are 11 pixels apart, one on a dot and one beside it.
  const Case cases[] = {
      {{648, 400}, colors.ink, "inside the pointer"},
      {{655, 240}, colors.orange, "on the TV frame"},
      {{560, 470}, over(colors.orange, 0.13, colors.paper), "screen fill"},
      {{319, 143}, over(colors.ink, 0.12, colors.paper), "a grid dot"},
      {{330, 143}, colors.paper, "paper between dots"},
      {{512, 105}, over(colors.ink, 0.9, colors.paper), "border inside the top edge"},
      {{315, 772}, colors.ink, "laptop base"},
      {{190, 665}, colors.ink, "laptop screen's left side"},
      {{360, 545}, colors.orange, "first dot of the arc"},
  };
  for (const Case& c : cases) {
    const QRgb pixel = icon.pixel(c.at);
    EXPECT_EQ(qAlpha(pixel), 255) << c.what;
    EXPECT_LE(distance(pixel, c.expected), 3) << c.what;
  }
  // The grid is not shifted into the rounded corner: that dot is clipped
  // away, leaving only the faint shadow outside the tile.
  EXPECT_LT(qAlpha(icon.pixel(143, 143)), 60);
  // The border stays inside: just outside the tile's edge is shadow only.
  EXPECT_LT(qAlpha(icon.pixel(512, 98)), 80);
  // The shadow falls below the tile, not above it.
  EXPECT_GT(qAlpha(icon.pixel(512, 930)), qAlpha(icon.pixel(512, 94)) + 20);
  // Between two dots of the arc there is no orange.
  EXPECT_GT(distance(icon.pixel(368, 525), colors.orange), 60);
}

TEST_F(IconArtTest, SameColoursInTheDarkAppearanceAndAFixedSize) {
  const QImage light = AppIconArt::renderImage();
  setDarkAppearance(true);
  EXPECT_EQ(AppIconArt::renderImage(), light);
  AppIconArt widget;
  // The size is fixed, so this request must have no effect.
  widget.resize(300, 200);
  EXPECT_EQ(widget.size(), QSize(1024, 1024));
  QImage grabbed(1024, 1024, QImage::Format_ARGB32_Premultiplied);
  grabbed.fill(Qt::transparent);
  widget.render(&grabbed, {}, {}, QWidget::DrawChildren);  // without the window's background
  // At most 524 of the 1,048,576 pixels may differ by more than 2 in a channel, alpha included.
  // The dark appearance is still on here.
  EXPECT_LT(kit::testing::differingShare(grabbed, light, 2), 0.0005);
}

TEST_F(IconArtTest, WritesThePngAndTellsWhenItCannot) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString path = folder.filePath("icon.png");
  ASSERT_TRUE(writeAppIcon(path));
  const QImage written(path);
  EXPECT_EQ(written.size(), QSize(1024, 1024));
  EXPECT_EQ(qAlpha(written.pixel(0, 0)), 0);
  // The parent folders are not created on the way; the failure is reported through the return
  // value.
  EXPECT_FALSE(writeAppIcon(folder.filePath("missing/folder/icon.png")));
  EXPECT_FALSE(writeAppIcon(""));
}

TEST(PointerTest, ArrowInItsFrame) {
  const QPainterPath arrow = Pointer{}.path(QRectF(640, 368, 64, 84));
  EXPECT_EQ(arrow.elementCount(), 8);
  EXPECT_EQ(QPointF(arrow.elementAt(0)), QPointF(640, 368));
  // The arrow fills the frame's height but only 0.8 of its width, so it ends at x = 691.2. That is
  // why (700, 380), though within the frame, is outside the arrow.
  EXPECT_EQ(arrow.boundingRect(), QRectF(640, 368, 0.8 * 64, 84));
  EXPECT_TRUE(arrow.contains(QPointF(648, 400)));
  EXPECT_FALSE(arrow.contains(QPointF(700, 380)));
}

TEST(GaussianBlurTest, KeepsTheTotalAndSpreadsLikeAGaussian) {
  QImage image(61, 61, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // One opaque black pixel, 30 pixels or 10 σ from the borders, so practically nothing is lost
  // over the edge. Black leaves alpha as the only channel to measure.
  image.setPixel(30, 30, qRgba(0, 0, 0, 255));
  gaussianBlur(image, 3);
  double total = 0;
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 61; ++x) total += qAlpha(image.pixel(x, y));
  EXPECT_NEAR(total, 255, 40);  // rounding of many small values
  // Peak 255 / (2π σ²) ≈ 4.5; one σ away along an axis, e^(−1/2) of it.
  EXPECT_NEAR(qAlpha(image.pixel(30, 30)), 4.5, 1);
  EXPECT_NEAR(qAlpha(image.pixel(33, 30)), 4.5 * 0.607, 1);
  // 15 pixels are 5 σ, where the Gaussian is far below half a unit of alpha.
  EXPECT_EQ(qAlpha(image.pixel(30, 45)), 0);
}

}  // namespace
}  // namespace pelorin::kit
