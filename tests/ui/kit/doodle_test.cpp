/*
 * Tests the doodle paths by their geometry and the icons by their pixels. Paths made with
 * different seeds or pens are compared, to tell what the wobble may change (the bends of strokes)
 * from what must stay (their end points). doodleSheet draws the kinds on one grid for the picture
 * tests, which compare it with reference images and with itself. It sets the appearance before
 * drawing and doesn't put it back.
 */
#include "ui/kit/doodle.h"

#include <gtest/gtest.h>

#include "kit_fixture.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/ink.h"
#include "ui/kit/scribble.h"

namespace pelorin::kit {
namespace {

TEST(DoodleTest, RawValues) {
  const Doodle order[] = {Doodle::tv,      Doodle::laptop,  Doodle::window,     Doodle::extend, Doodle::refresh,
                          Doodle::check,   Doodle::play,    Doodle::stop,       Doodle::sliders, Doodle::waves,
                          Doodle::lock,    Doodle::warning, Doodle::loop,       Doodle::cross,  Doodle::chevron,
                          Doodle::openWindow, Doodle::bolt, Doodle::pencil,     Doodle::clapper};
  // Pins the numbers in both directions, so reordering the enum fails here.
  for (int raw = 0; raw < kDoodleCount; ++raw) {
    EXPECT_EQ(doodleFromRawValue(raw), order[raw]);
    EXPECT_EQ(rawValue(order[raw]), raw);
  }
  // 19 is the first number past the last kind, 18.
  for (int raw : {-1, 19, 1000}) EXPECT_EQ(doodleFromRawValue(raw), std::nullopt) << raw;
}

TEST(DoodleTest, CheckSeedsChangeOnlyTheBends) {
  const QRectF rect(0, 0, 64, 64);
  const QPainterPath a = path(Doodle::check, rect, 0), b = path(Doodle::check, rect, 17);
  EXPECT_EQ(a, path(Doodle::check, rect, 0));
  ASSERT_EQ(a.elementCount(), b.elementCount());
  ASSERT_EQ(a.elementCount(), 8);  // two strokes: a move and a (cubic) curve each
  int differingControls = 0;
  for (int i = 0; i < a.elementCount(); ++i) {
    // A stroke takes four elements: move, first control point (the curve's own element), second
    // control point, end. So an index % 4 of 1 or 2 is a control point, and two strokes have four
    // of them.
    const bool control = a.elementAt(i).isCurveTo() || (i % 4 == 2);
    if (control) {
      differingControls += QPointF(a.elementAt(i)) != QPointF(b.elementAt(i));
    } else {
      EXPECT_EQ(QPointF(a.elementAt(i)), QPointF(b.elementAt(i))) << i;
    }
  }
  EXPECT_EQ(differingControls, 4);
  // The ends are the table's, in unit coordinates of the rectangle.
  EXPECT_EQ(QPointF(a.elementAt(0)), QPointF(0.16 * 64, 0.54 * 64));
  EXPECT_EQ(QPointF(a.elementAt(7)), QPointF(0.86 * 64, 0.22 * 64));
}

TEST(DoodleTest, KindsDoNotShareWobbleAndDotsAreRound) {
  // stop is one box; the same box drawn by another kind's pen would wobble differently.
  const QRectF rect(0, 0, 100, 100);
  Pen pen(rect, 0);  // the seed without the kind's offset
  pen.box(0.22, 0.22, 0.56, 0.56, 0.1);
  EXPECT_NE(path(Doodle::stop, rect, 0), pen.path);

  // window's three title-bar dots: circles of radius 0.035 m at the table's centres.
  const QPainterPath window = path(Doodle::window, QRectF(0, 0, 200, 100), 0);
  const QList<QPolygonF> outlines = window.toSubpathPolygons();
  ASSERT_GE(outlines.size(), 3);
  const double centres[] = {0.17 * 200, 0.27 * 200, 0.37 * 200};
  for (int i = 0; i < 3; ++i) {
    // The dots are the last three outlines of the path.
    const QRectF box = outlines[outlines.size() - 3 + i].boundingRect();
    EXPECT_NEAR(box.center().x(), centres[i], 1e-6);
    EXPECT_NEAR(box.center().y(), 23.5, 1e-6);
    // m is the shorter side, 100, so the diameter is 2 × 0.035 × 100 = 7; the width of 200 has no
    // effect.
    EXPECT_NEAR(box.width(), 7, 1e-6);
  }
}

TEST(DoodleIconTest, LineWidth) {
  struct Case {
    double size;
    std::optional<double> weight;
    double width;
  };
  // A given weight is the width itself, at size 10 and 200 alike; without one the width depends on
  // the size.
  for (const Case c : {Case{10, {}, 1.5}, Case{40, {}, 2.8}, Case{10, 1, 1}, Case{200, 1, 1}}) {
    EXPECT_DOUBLE_EQ(DoodleIcon::lineWidth(c.size, c.weight), c.width) << c.size;
  }
}

// All kinds on one sheet: full icons in the upper rows, half-drawn ones below.
QImage doodleSheet(bool dark, std::int64_t seed) {
  setDarkAppearance(dark);
  constexpr int cell = 72, size = 64, columns = 10;
  return testing::render(cell * columns, cell * 4, Ink::paper().resolved(), [&](QPainter& painter) {
    for (int raw = 0; raw < kDoodleCount; ++raw) {
      for (int half = 0; half < 2; ++half) {
        // Kind 12 lands in column 2, row 1, and its half-drawn copy two rows lower, in row 3.
        const QRectF frame((raw % columns) * cell, (raw / columns + 2 * half) * cell, cell, cell);
        DoodleIcon::paint(painter, frame, *doodleFromRawValue(raw), size, Ink::line().resolved(), std::nullopt,
                          half ? 0.5 : 1, seed);
      }
    }
  });
}

class DoodleRenderTest : public testing::KitTest {};

TEST_F(DoodleRenderTest, SheetsMatchTheReferences) {
  testing::expectMatchesReference(doodleSheet(false, 0), "doodles-light");
  testing::expectMatchesReference(doodleSheet(true, 0), "doodles-dark");
}

TEST_F(DoodleRenderTest, SameSeedSamePixels) {
  const QImage first = doodleSheet(false, 34);
  // Fails if the drawing takes randomness from anywhere but the seed; the sheet with 17 shows that
  // the seed does matter.
  EXPECT_EQ(doodleSheet(false, 34), first);
  EXPECT_NE(doodleSheet(false, 17), first);
}

}  // namespace
}  // namespace pelorin::kit
