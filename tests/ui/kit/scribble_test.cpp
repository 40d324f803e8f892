/*
 * Pins down the geometry behind the hand-drawn look, from the hash up to the pen. wobbleHash gives
 * a repeatable number for a seed and an index; outlines and arcs use it to push their sample
 * points, and the curve functions join points smoothly into a QPainterPath. Pen maps unit
 * coordinates into its rectangle and adds its stroke number to the seed, so the order of strokes
 * decides their shape. Exact counts and values matter here, because a change in either would
 * redraw existing pictures.
 */
#include "ui/kit/scribble.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

namespace pelorin::kit {
namespace {

TEST(WobbleHashTest, KnownValues) {
  struct Case {
    std::int64_t seed, index;
    double value;
  };
  // The values are written to six decimals, so the tolerance is half a unit of the last one.
  for (const Case c : {Case{0, 0, 0}, Case{0, 1, 0.921690}, Case{1, 0, 0.182916}, Case{1, 1, 0.740085},
                       Case{155, 1, 0.837618}}) {
    EXPECT_NEAR(wobbleHash(c.seed, c.index), c.value, 5e-7) << c.seed << "," << c.index;
  }
  EXPECT_EQ(wobbleHash(0, 0), 0.0);
  // The centred form stretches 0 … 1 to -1 … 1, so a hash of 0 becomes -1.
  EXPECT_EQ(centredWobble(0, 0), -1.0);
}

TEST(RoundedRectTest, SampleCounts) {
  struct Case {
    QRectF rect;
    double radius;
    std::size_t samples;
  };
  // The counts agree with one sample per 16 units, rounded down: the 100 × 40 case has straight
  // parts of 84 and 24, giving 5 and 1. The minimum is one per edge and two per corner, so 4 + 4 ×
  // 2 = 12 is the smallest usable outline.
  for (const Case c : {
           Case{{0, 0, 100, 40}, 8, 20},   // 5 + 1 + 5 + 1 edge samples, 2 per corner
           Case{{0, 0, 1, 1}, 8, 12},      // shorter than 2r: still one per edge, two per corner
           Case{{5, 5, 0, 0}, 0, 12},
           Case{{0, 0, 10, 10}, -4, 12},   // radius below 1 becomes 1
           Case{{0, 0, 200, 200}, 100, 4 + 4 * 10},  // corners: trunc(π × 100 / 32) + 1 = 10
       }) {
    EXPECT_EQ(Scribble::roundedRect(c.rect, c.radius, 2, 3).size(), c.samples)
        << c.rect.width() << "×" << c.rect.height() << " r " << c.radius;
  }
}

TEST(RoundedRectTest, OrderAndOutwardNormals) {
  const QRectF rect(10, 20, 100, 40);
  const auto samples = Scribble::roundedRectSamples(rect, 8);
  ASSERT_EQ(samples.size(), 20u);
  // The straight part of the top edge runs from 10 + 8 = 18 to 110 - 8 = 102. Its five samples
  // leave out the end, which belongs to the corner.
  EXPECT_EQ(samples[0].point, QPointF(18, 20));  // top-left end of the top edge
  EXPECT_EQ(samples[0].normal, QPointF(0, -1));
  EXPECT_NEAR(samples[5].point.x(), 102, 1e-9);  // first corner starts at the top edge's end
  EXPECT_NEAR(samples[5].point.y(), 20, 1e-9);
  const QPointF centre = rect.center();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const QPointF n = samples[i].normal, away = samples[i].point - centre;
    EXPECT_NEAR(std::hypot(n.x(), n.y()), 1, 1e-12);
    EXPECT_GT(QPointF::dotProduct(n, away), 0) << i;
    if (i > 0) {  // clockwise on screen: the cross product of successive offsets is positive
      const QPointF previous = samples[i - 1].point - centre;
      // The comparison is strict, so it also rules out two equal neighbours, such as a corner's
      // end repeated as the next edge's start.
      EXPECT_GT(previous.x() * away.y() - previous.y() * away.x(), 0) << i;
    }
  }
}

TEST(RoundedRectTest, WobbleAndSeeds) {
  const QRectF rect(0, 0, 120, 60);
  const auto bare = Scribble::roundedRectSamples(rect, 10);
  // With no wobble the seed must not matter, and the outline is the bare samples.
  const auto still = Scribble::roundedRect(rect, 10, 0, 42);
  ASSERT_EQ(still.size(), bare.size());
  for (std::size_t i = 0; i < bare.size(); ++i) EXPECT_EQ(still[i], bare[i].point);

  const auto zero = Scribble::roundedRect(rect, 10, 3, 0), one = Scribble::roundedRect(rect, 10, 3, 1);
  EXPECT_EQ(zero, Scribble::roundedRect(rect, 10, 3, 0));
  ASSERT_EQ(zero.size(), one.size());
  EXPECT_NE(zero, one);
  for (std::size_t i = 0; i < zero.size(); ++i) {  // each point moves along its normal, at most the wobble
    const QPointF push = zero[i] - bare[i].point;
    EXPECT_LE(std::hypot(push.x(), push.y()), 3 + 1e-9);
    // A zero cross product means the push is parallel to the normal; it may go inwards or
    // outwards.
    EXPECT_NEAR(push.x() * bare[i].normal.y() - push.y() * bare[i].normal.x(), 0, 1e-9);
  }
}

TEST(RoundedRectTest, UnusableRectanglesGiveEmptyOutlines) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // The last case is finite, but its outline would need an impossible number of samples, so it is
  // refused like the infinite and NaN ones.
  for (const auto& [rect, radius] : {std::pair{QRectF(0, 0, inf, 10), 4.0}, std::pair{QRectF(0, 0, 10, nan), 4.0},
                                     std::pair{QRectF(nan, 0, 10, 10), 4.0}, std::pair{QRectF(0, 0, 10, 10), nan},
                                     std::pair{QRectF(0, 0, 1e300, 1e300), 4.0}}) {
    EXPECT_TRUE(Scribble::roundedRect(rect, radius, 1, 0).empty());
  }
  // An infinite radius is only a very large one.
  EXPECT_EQ(Scribble::roundedRect({0, 0, 10, 10}, inf, 1, 0).size(), 12u);
}

TEST(CurveTest, ClosedCurve) {
  for (std::size_t n : {0u, 1u, 2u}) {
    EXPECT_TRUE(Scribble::closedCurve(std::vector<QPointF>(n, QPointF(1, 2))).isEmpty()) << n;
  }
  const std::vector<QPointF> p{{0, 0}, {60, 0}, {30, 30}};
  const QPainterPath path = Scribble::closedCurve(p);
  ASSERT_EQ(path.elementCount(), 1 + 3 * 3);  // a move and three cubics back to the start
  EXPECT_EQ(path.fillRule(), Qt::WindingFill);
  // Each control point lies a sixth of the way along the line between the point's two neighbours,
  // with indices wrapping round. For p[0] that is (60 - 30, 0 - 30) / 6 = (5, -5), and for p[1] it
  // gives (55, -5).
  EXPECT_EQ(QPointF(path.elementAt(1)), p[0] + (p[1] - p[2]) / 6);
  EXPECT_EQ(QPointF(path.elementAt(2)), p[1] - (p[2] - p[0]) / 6);
  EXPECT_EQ(QPointF(path.elementAt(9)), p[0]);
}

TEST(CurveTest, OpenCurve) {
  QPainterPath path;
  path.moveTo(7, 7);
  // Curves are appended to the path passed in, and an empty list must leave what is there
  // untouched.
  Scribble::openCurve({}, path);
  EXPECT_EQ(path.elementCount(), 1);

  QPainterPath single;
  Scribble::openCurve({{3, 4}}, single);
  ASSERT_EQ(single.elementCount(), 1);
  EXPECT_TRUE(single.elementAt(0).isMoveTo());

  QPainterPath two;
  Scribble::openCurve({{0, 0}, {60, 30}}, two);
  ASSERT_EQ(two.elementCount(), 4);
  // An end has no outer neighbour, so the end point itself takes that place: (60, 30) / 6 = (10,
  // 5) from the start, and the same back from the end.
  EXPECT_EQ(QPointF(two.elementAt(1)), QPointF(10, 5));
  EXPECT_EQ(QPointF(two.elementAt(2)), QPointF(50, 25));
}

TEST(ArcTest, StepsAndWobble) {
  const QPointF centre(50, 50);
  // Start and end angle are equal, so the samples share one direction and differ only by the
  // wobble of their radius, within 20 ± 2. Even an empty sweep gets the minimum of four steps,
  // hence five points.
  const auto still = Scribble::arc(centre, 20, 1, 1, 2, 9);
  ASSERT_EQ(still.size(), 5u);
  for (std::size_t i = 0; i < still.size(); ++i) {
    const QPointF d = still[i] - centre;
    EXPECT_NEAR(std::atan2(d.y(), d.x()), 1, 1e-12);
    EXPECT_NEAR(std::hypot(d.x(), d.y()), 20 + centredWobble(9, static_cast<std::int64_t>(i)) * 2, 1e-9);
  }
  // These counts agree with steps of 20°, rounded down: 370 / 20 gives 18 steps and 19 points, 90
  // / 20 gives 4 steps and 5 points.
  EXPECT_EQ(Scribble::arc(centre, 20, 0, 370 * std::numbers::pi / 180, 1, 0).size(), 19u);
  EXPECT_EQ(Scribble::arc(centre, 20, 0, 90 * std::numbers::pi / 180, 1, 0).size(), 5u);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(Scribble::arc(centre, 20, 0, inf, 1, 0).empty());
  EXPECT_TRUE(Scribble::arc(centre, 20, nan, 1, 1, 0).empty());
  // A finite sweep can still ask for far too many steps; it gives no points, like the non-finite
  // ones.
  EXPECT_TRUE(Scribble::arc(centre, 20, 0, 1e300, 1, 0).empty());
}

TEST(PenTest, LineBendsByTheHashOfItsStroke) {
  // The check doodle's first stroke: pen seed 155, stroke 1.
  Pen pen(QRectF(0, 0, 100, 100), 155);
  pen.line(0.16, 0.54, 0.4, 0.78);
  EXPECT_EQ(pen.strokes, 1);
  ASSERT_EQ(pen.path.elementCount(), 4);
  const QPointF p1(16, 54), p2(40, 78);
  // Qt keeps the quadratic as a cubic whose first control is 2/3 of the way to it.
  const QPointF control = p1 + (QPointF(pen.path.elementAt(1)) - p1) * 1.5;
  // How far the control point is from the middle of the chord. It should lie on the perpendicular
  // (-24, 24), which points down and left on screen.
  const QPointF offset = control - (p1 + p2) / 2;
  const double length = std::hypot(24, 24);
  // 0.675235 is the centred hash of seed 155 and index 1, about 2 × 0.837618 - 1. The bend is at
  // most 4% of the length; here it is about 0.92, or 0.648 along each axis.
  const double bend = 0.675235 * length * 0.04;
  EXPECT_NEAR(offset.x(), -24 / length * bend, 1e-5);
  EXPECT_NEAR(offset.y(), 24 / length * bend, 1e-5);
}

TEST(PenTest, ZeroLengthLineIsAPoint) {
  Pen pen(QRectF(0, 0, 50, 50), 3);
  pen.line(0.5, 0.5, 0.5, 0.5);
  // With no length there is no perpendicular to bend along. A division by zero would show up here
  // as NaN, which equals nothing.
  for (int i = 0; i < pen.path.elementCount(); ++i) EXPECT_EQ(QPointF(pen.path.elementAt(i)), QPointF(25, 25));
}

TEST(PenTest, ArrowheadsLeaveTheStrokeCounterAlone) {
  const QRectF rect(0, 0, 80, 60);
  // Returns the points of a final arc drawn after `between`. Only elements added by that arc are
  // collected, so a difference means its stroke number changed, not that more was drawn before it.
  auto lastStroke = [&](const std::function<void(Pen&)>& between) {
    Pen pen(rect, 11);
    pen.line(0.1, 0.1, 0.9, 0.2);
    between(pen);
    const int before = pen.path.elementCount();
    pen.arc(0.5, 0.5, 0.3, 0, 200);
    std::vector<QPointF> points;
    for (int i = before; i < pen.path.elementCount(); ++i) points.emplace_back(pen.path.elementAt(i));
    return points;
  };
  const auto plain = lastStroke([](Pen&) {});
  EXPECT_EQ(lastStroke([](Pen& pen) { pen.arrowhead(0.5, 0.5, 1, 0.2); }), plain);
  EXPECT_NE(lastStroke([](Pen& pen) { pen.line(0.2, 0.2, 0.3, 0.3); }), plain);
  EXPECT_NE(lastStroke([](Pen& pen) { pen.box(0.2, 0.2, 0.3, 0.3, 0.1); }), plain);

  Pen pen(rect, 0);
  pen.arrowhead(0.5, 0.5, 0, 0.25);
  EXPECT_EQ(pen.strokes, 0);
  ASSERT_EQ(pen.path.elementCount(), 4);
  const QPointF barb = QPointF(pen.path.elementAt(1)) - QPointF(40, 30);
  // The size is relative to the shorter side: 0.25 × 60 = 15. For direction 0 the barb points back
  // from the tip, turned by 0.55 radians, ending near (27.2, 37.8).
  EXPECT_NEAR(std::hypot(barb.x(), barb.y()), 15, 1e-9);
  EXPECT_NEAR(std::atan2(barb.y(), barb.x()), std::numbers::pi - 0.55, 1e-9);
}

TEST(PenTest, SeedsWrap) {
  // The first stroke already takes the seed past the maximum, so the sum of seed and stroke number
  // has to wrap as addSeeds does.
  Pen pen(QRectF(0, 0, 40, 40), std::numeric_limits<std::int64_t>::max());
  pen.box(0.1, 0.1, 0.8, 0.8, 0.1);
  pen.arc(0.5, 0.5, 0.3, 0, 90);
  EXPECT_FALSE(pen.path.isEmpty());
  EXPECT_EQ(addSeeds(std::numeric_limits<std::int64_t>::max(), 1), std::numeric_limits<std::int64_t>::min());
}

TEST(PenTest, NonFiniteInputDrawsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Pen pen(QRectF(0, 0, nan, 40), 0);
  pen.box(0.1, 0.1, 0.8, 0.8, 0.1);
  pen.arc(0.5, 0.5, 0.3, 0, nan);
  pen.arrowhead(0.5, 0.5, nan, 0.2);
  EXPECT_TRUE(pen.path.isEmpty());
  // The box and the arc are counted although they draw nothing, so bad input does not shift the
  // seeds of later strokes. The arrowhead is not counted, as usual.
  EXPECT_EQ(pen.strokes, 2);
}

}  // namespace
}  // namespace pelorin::kit
