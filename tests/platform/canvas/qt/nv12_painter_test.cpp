// The NV12 painter drawing into an image: colours per matrix, the picture
// aspect-fit between black bars, and nothing drawn outside the area.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/canvas/qt/nv12_painter.h"

namespace pelorin::platform {
namespace {

struct Rgb {
  double r, g, b;  // 0…1
};

// The luma weights of a matrix code point (Kr, Kb).
struct Weights {
  double kr, kb;
};

Weights weightsOf(int matrix) {
  switch (matrix) {
    case 5:
    case 6:
      return {0.299, 0.114};
    case 9:
    case 10:
      return {0.2627, 0.0593};
    default:
      return {0.2126, 0.0722};
  }
}

// Fills `picture`'s pixels [x0, x1) × [y0, y1) (even x0 and y0; the ends
// are clamped to the picture) with `colour` in video range by `matrix`.
void fill(video::Picture& picture, int x0, int x1, int y0, int y1, Rgb colour, int matrix) {
  const Weights w = weightsOf(matrix);
  const double y = w.kr * colour.r + (1 - w.kr - w.kb) * colour.g + w.kb * colour.b;
  const auto code = [](double v) { return static_cast<std::uint8_t>(std::lround(v)); };
  const std::uint8_t luma = code(16 + 219 * y);
  const std::uint8_t cb = code(128 + 224 * (colour.b - y) / (2 * (1 - w.kb)));
  const std::uint8_t cr = code(128 + 224 * (colour.r - y) / (2 * (1 - w.kr)));
  x1 = std::min(x1, picture.width());
  y1 = std::min(y1, picture.height());
  for (int row = y0; row < y1; ++row) {
    for (int x = x0; x < x1; ++x) picture.plane(0)[row * picture.stride(0) + x] = luma;
  }
  for (int row = y0 / 2; row < (y1 + 1) / 2; ++row) {
    for (int x = x0 / 2; x < (x1 + 1) / 2; ++x) {
      picture.plane(1)[row * picture.stride(1) + 2 * x] = cb;
      picture.plane(1)[row * picture.stride(1) + 2 * x + 1] = cr;
    }
  }
}

::testing::AssertionResult near(QRgb pixel, Rgb expected, int tolerance) {
  const int want[] = {int(std::lround(255 * expected.r)), int(std::lround(255 * expected.g)),
                      int(std::lround(255 * expected.b))};
  const int got[] = {qRed(pixel), qGreen(pixel), qBlue(pixel)};
  for (int i = 0; i < 3; ++i) {
    if (std::abs(want[i] - got[i]) > tolerance) {
      return ::testing::AssertionFailure() << "got " << got[0] << "," << got[1] << "," << got[2] << " for "
                                           << want[0] << "," << want[1] << "," << want[2];
    }
  }
  return ::testing::AssertionSuccess();
}

constexpr Rgb kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1}, kWhite{1, 1, 1}, kBlack{0, 0, 0}, kOchre{0.8, 0.5, 0.2};

TEST(Nv12PainterTest, ColoursFollowThePicturesMatrixFromVideoRangeToFullRange) {
  // 2 = unspecified: BT.709.
  const Rgb colours[] = {kRed, kGreen, kBlue, kWhite, kBlack, kOchre};
  for (int matrix : {1, 2, 6, 9}) {
    SCOPED_TRACE(::testing::Message() << "matrix " << matrix);
    std::shared_ptr<video::Picture> picture = video::Picture::make(96, 16);
    picture->attachments.matrix = matrix;
    for (int i = 0; i < 6; ++i) fill(*picture, 16 * i, 16 * i + 16, 0, 16, colours[i], matrix);
    QImage image(96, 16, QImage::Format_RGB32);
    Nv12Painter painter;
    QPainter p(&image);
    ASSERT_TRUE(painter.paint(p, *picture, 1, image.rect()));
    p.end();
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(::testing::Message() << "colour " << i);
      EXPECT_TRUE(near(image.pixel(16 * i + 8, 8), colours[i], 3));
    }
  }
}

TEST(Nv12PainterTest, PictureIsScaledAspectFitBetweenBlackBarsInsideTheArea) {
  struct Case {
    int width, height;  // the picture's
    QRect area;         // in a 400 × 300 image
    QRect fit;          // where the picture lands
  } cases[] = {
      {64, 48, QRect(10, 20, 320, 180), QRect(50, 20, 240, 180)},      // 4:3 grown into 16:9: bars left and right
      {640, 360, QRect(0, 0, 400, 300), QRect(0, 37, 400, 225)},       // 16:9 shrunk into 4:3: bars above and below
      {800, 600, QRect(30, 40, 200, 150), QRect(30, 40, 200, 150)},    // shrunk to a quarter, no bars
      {200, 150, QRect(100, 100, 200, 150), QRect(100, 100, 200, 150)},  // as it is
      {331, 207, QRect(3, 5, 390, 290), QRect(3, 28, 390, 244)},       // odd sizes
      {201, 151, QRect(7, 9, 201, 151), QRect(7, 9, 201, 151)},        // odd, as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " in " << c.area.width() << "x"
                                      << c.area.height());
    // Left half red, right half ochre (the halves meet on an even column).
    std::shared_ptr<video::Picture> picture = video::Picture::make(c.width, c.height);
    const int half = c.width / 2 & ~1;
    fill(*picture, 0, half, 0, c.height, kRed, 1);
    fill(*picture, half, c.width, 0, c.height, kOchre, 1);
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(Qt::white);
    Nv12Painter painter;
    QPainter p(&image);
    ASSERT_TRUE(painter.paint(p, *picture, 7, c.area));
    p.end();

    // Bars: every pixel of the area outside the picture is black; the rest
    // of the image is untouched. The picture's halves reach its edges; only
    // a few pixels either side of the seam, filtered, are left unchecked.
    const int seam = c.fit.x() + c.fit.width() * half / c.width;
    const int blend = 2 + 2 * ((c.fit.width() + c.width - 1) / c.width);
    int wrong = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QRgb pixel = image.pixel(x, y);
        if (!c.area.contains(x, y)) {
          wrong += pixel != qRgb(255, 255, 255);
        } else if (!c.fit.contains(x, y)) {
          wrong += pixel != qRgb(0, 0, 0);
        } else if (std::abs(x - seam) > blend) {
          wrong += !near(pixel, x < seam ? kRed : kOchre, 4);
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Nv12PainterTest, NewPictureIsConvertedAndBlackForgetsTheOld) {
  std::shared_ptr<video::Picture> picture = video::Picture::make(64, 36);
  fill(*picture, 0, 64, 0, 36, kBlue, 1);
  QImage image(128, 72, QImage::Format_RGB32);
  Nv12Painter painter;
  const auto paint = [&](std::uint64_t sequence) {
    QPainter p(&image);
    EXPECT_TRUE(painter.paint(p, *picture, sequence, image.rect()));
  };
  paint(1);
  EXPECT_TRUE(near(image.pixel(64, 36), kBlue, 3));
  // The buffer was recycled for the next picture.
  fill(*picture, 0, 64, 0, 36, kGreen, 1);
  paint(2);
  EXPECT_TRUE(near(image.pixel(64, 36), kGreen, 3));
  {
    QPainter p(&image);
    painter.paintBlack(p, image.rect());
  }
  EXPECT_EQ(image.pixel(64, 36), qRgb(0, 0, 0));
  fill(*picture, 0, 64, 0, 36, kRed, 1);
  paint(2);
  EXPECT_TRUE(near(image.pixel(64, 36), kRed, 3));
}

}  // namespace
}  // namespace pelorin::platform
