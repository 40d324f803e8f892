/*
 * Checks that trimmedPath cuts a path by shares of its whole drawn length, counted across
 * subpaths, and that pathLength agrees with the result. Straight lines give exact expected points,
 * a curve is compared with Qt's own measure, and a last test compares rendered pixels.
 */
#include "ui/kit/trim.h"

#include <gtest/gtest.h>

#include <QPainter>

#include "kit_fixture.h"

namespace pelorin::kit {
namespace {

// The path must not be empty, or the index would be -1.
QPointF lastPoint(const QPainterPath& path) { return path.elementAt(path.elementCount() - 1); }

// Two lines of 10 and 30 points with a move between them.
QPainterPath twoLines() {
  QPainterPath path;
  path.moveTo(0, 0);
  path.lineTo(10, 0);
  path.moveTo(0, 20);
  path.lineTo(30, 20);
  return path;
}

TEST(TrimTest, FractionsOfTheLengthAcrossSubpaths) {
  const QPainterPath path = twoLines();
  // Only drawn lines count, 10 + 30; the move between them adds no length.
  EXPECT_DOUBLE_EQ(pathLength(path), 40);
  EXPECT_TRUE(trimmedPath(path, 0, 0).isEmpty());
  // A start past the end gives nothing; the range is not swapped.
  EXPECT_TRUE(trimmedPath(path, 0.6, 0.4).isEmpty());

  struct Case {
    double from, to;
    double length;
    QPointF start, end;
    int elements;
  };
  // With a total of 40, a share of 0.5 means 20 points: the whole first line and 10 points of the
  // second, ending at (10, 20). 0.125 starts 5 points along the first line. Shares below 0 or
  // above 1 are held to the ends.
  for (const Case c : {
           Case{0, 0.5, 20, {0, 0}, {10, 20}, 4},
           Case{0, 0.25, 10, {0, 0}, {10, 0}, 2},  // cut on the boundary: no stray move
           Case{0.25, 1, 30, {0, 20}, {30, 20}, 2},
           Case{0.125, 0.5, 15, {5, 0}, {10, 20}, 4},
           Case{-1, 2, 40, {0, 0}, {30, 20}, 4},
       }) {
    const QPainterPath part = trimmedPath(path, c.from, c.to);
    EXPECT_NEAR(pathLength(part), c.length, 1e-9) << c.from << "→" << c.to;
    ASSERT_EQ(part.elementCount(), c.elements) << c.from << "→" << c.to;
    EXPECT_EQ(QPointF(part.elementAt(0)), c.start);
    EXPECT_EQ(lastPoint(part), c.end);
  }
}

TEST(TrimTest, CurvesAreCutAtTheirHalfLength) {
  QPainterPath path;
  path.moveTo(0, 0);
  path.cubicTo(0, 80, 100, -40, 100, 40);
  const QPainterPath half = trimmedPath(path, 0, 0.5);
  EXPECT_NEAR(pathLength(half), pathLength(path) / 2, 1e-6);
  // Qt measures the curve its own way; the cut point must agree closely.
  const QPointF expected = path.pointAtPercent(0.5);
  EXPECT_NEAR(lastPoint(half).x(), expected.x(), 0.2);
  EXPECT_NEAR(lastPoint(half).y(), expected.y(), 0.2);
  // The two halves join and the second ends where the curve does.
  const QPainterPath rest = trimmedPath(path, 0.5, 1);
  // The second half must start where the first stopped, so a stroke drawn in two pieces shows no
  // gap.
  EXPECT_NEAR(QPointF(rest.elementAt(0)).x(), lastPoint(half).x(), 1e-9);
  EXPECT_EQ(lastPoint(rest), QPointF(100, 40));
  EXPECT_NEAR(pathLength(half) + pathLength(rest), pathLength(path), 1e-6);
}

TEST(TrimTest, WholeRangeDrawsTheSamePixels) {
  // This test has no fixture, so it asks for the application itself before rendering.
  testing::offscreenApplication();
  QPainterPath path;
  path.moveTo(4, 4);
  path.cubicTo(40, 0, 0, 40, 36, 36);
  path.addEllipse(QPointF(20, 20), 6, 6);
  auto draw = [](const QPainterPath& p) {
    return testing::render(40, 40, Qt::white, [&](QPainter& painter) {
      painter.setRenderHint(QPainter::Antialiasing);
      // Round caps and round joins make an end look like a corner, so the comparison depends on
      // where the line runs and not on how its elements are divided.
      painter.setPen(QPen(Qt::black, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.drawPath(p);
    });
  };
  EXPECT_EQ(draw(trimmedPath(path, 0, 1)), draw(path));
  EXPECT_EQ(draw(trimmedPath(path, 0, 0)), draw(QPainterPath()));
}

}  // namespace
}  // namespace pelorin::kit
