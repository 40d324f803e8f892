#pragma once
// Seeded hand-drawn strokes. Every wobble comes from wobbleHash of an integer
// seed and an index, so the same seed and the same calls give the same
// drawing on every run and machine; there is no random generator here.
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <cstdint>
#include <vector>

namespace pelorin::kit {

// Seeds add with wrapping: done in unsigned arithmetic, where overflow is defined.
inline std::int64_t addSeeds(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t multiplySeed(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// fract(sin(s × 78.233 + k × 12.9898) × 43758.5453), in [0, 1).
double wobbleHash(std::int64_t seed, std::int64_t index);
// The centred value 2h − 1, in [−1, 1).
inline double centredWobble(std::int64_t seed, std::int64_t index) { return 2 * wobbleHash(seed, index) - 1; }

namespace Scribble {

// A point of an outline and the outward unit normal it is pushed along.
struct Sample {
  QPointF point;
  QPointF normal;
};

// The unpushed samples of a rounded rectangle (16-point spacing, clockwise on
// screen from the top-left end of the top edge). Empty when the rectangle or
// radius is not finite, or the outline would be absurdly long.
std::vector<Sample> roundedRectSamples(const QRectF& rect, double radius);
// The samples pushed along their normals by wobble × (2h(seed, i) − 1).
std::vector<QPointF> roundedRect(const QRectF& rect, double radius, double wobble, std::int64_t seed);
// A closed smooth curve through the points; empty for fewer than 3 points.
QPainterPath closedCurve(const std::vector<QPointF>& points);
// Appends an open smooth curve through the points (ends clamped).
void openCurve(const std::vector<QPointF>& points, QPainterPath& path);
// Points on a wobbly arc, angles in radians (0 right, positive downwards).
// Empty when an angle or the radius is not finite.
std::vector<QPointF> arc(QPointF center, double radius, double from, double to, double wobble,
                         std::int64_t seed);

}  // namespace Scribble

// A seeded pen drawing in unit coordinates of its rectangle. box, line and
// arc count as strokes (the counter rises before they draw); arrowhead does not.
struct Pen {
  QRectF rect;
  std::int64_t seed = 0;
  QPainterPath path;
  std::int64_t strokes = 0;

  Pen(const QRectF& rect, std::int64_t seed);

  // radius: fraction of the shorter side.
  void box(double x, double y, double w, double h, double radius);
  void line(double x1, double y1, double x2, double y2);
  // radius: fraction of the shorter side; angles in degrees.
  void arc(double cx, double cy, double radius, double fromDegrees, double toDegrees);
  // Two straight barbs ±0.55 rad around the reversed direction (radians);
  // size: fraction of the shorter side.
  void arrowhead(double x, double y, double direction, double size);

  // The shorter side of the rectangle.
  double m() const;
  QPointF point(double x, double y) const;
};

}  // namespace pelorin::kit
