/*
 * Makes shapes look hand drawn: outlines are sampled as points, shifted by a repeatable
 * pseudo-random amount and joined by smooth curves. The pen places such shapes by fractions of its
 * rectangle and collects them in one path. It counts its strokes and mixes that count with its
 * seed, so each wobbly stroke differs while the same calls with the same seed give the same
 * drawing. The order of the calls therefore matters: a stroke added early changes the wobble of
 * the later ones.
 */
#include "ui/kit/scribble.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelorin::kit {
namespace {

constexpr double kSampleSpacing = 16;
// Beyond this many samples an outline is not a drawing any more, and the
// counts would no longer fit an integer.
constexpr double kMaxSamples = 1e6;

bool finite(double v) { return std::isfinite(v); }

}  // namespace

// The fractional part of a scaled sine, which depends on nothing but the two arguments.
double wobbleHash(std::int64_t seed, std::int64_t index) {
  const double v = std::sin(static_cast<double>(seed) * 78.233 + static_cast<double>(index) * 12.9898) * 43758.5453;
  return v - std::floor(v);
}

namespace Scribble {

std::vector<Sample> roundedRectSamples(const QRectF& given, double radius) {
  const QRectF rect = given.normalized();
  const double W = rect.width(), H = rect.height();
  if (!finite(rect.x()) || !finite(rect.y()) || !finite(W) || !finite(H) || std::isnan(radius)) return {};
  // Has to precede the integer casts below, which would overflow for huge sizes.
  if ((W + H) * 2 / kSampleSpacing > kMaxSamples) return {};
  // A radius of 30 in a 100 × 40 rectangle becomes 20; the floor of 1 wins even when a side is
  // shorter than 2.
  const double r = std::max(1.0, std::min(H * 0.5, std::min(W * 0.5, radius)));
  const double minX = rect.left(), maxX = rect.right(), minY = rect.top(), maxY = rect.bottom();

  std::vector<Sample> samples;
  auto edge = [&](QPointF a, QPointF b, QPointF normal) {
    const QPointF d = b - a;
    // The end point is left out because the next corner starts there. An edge of 100 gets 6
    // samples about 16.7 apart; an edge of length 0 still gets one.
    const int n = std::max(1, static_cast<int>(std::hypot(d.x(), d.y()) / kSampleSpacing));
    for (int i = 0; i < n; ++i) samples.push_back({a + d * (static_cast<double>(i) / n), normal});
  };
  auto corner = [&](QPointF c, double a0) {
    // Radius 20 gives 2 samples, at 0 and 45 degrees into the turn; the one at 90 degrees belongs
    // to the next edge.
    const int count = std::max(2, static_cast<int>(std::numbers::pi * r * 0.5 / kSampleSpacing) + 1);
    for (int j = 0; j < count; ++j) {
      const double a = a0 + j * (std::numbers::pi / 2) / count;
      const QPointF normal(std::cos(a), std::sin(a));
      samples.push_back({c + r * normal, normal});
    }
  };
  const double pi = std::numbers::pi;
  // Clockwise on screen from the top left, with normals pointing outwards; y grows downwards, so
  // -pi / 2 faces up.
  edge({minX + r, minY}, {maxX - r, minY}, {0, -1});
  corner({maxX - r, minY + r}, -pi / 2);
  edge({maxX, minY + r}, {maxX, maxY - r}, {1, 0});
  corner({maxX - r, maxY - r}, 0);
  edge({maxX - r, maxY}, {minX + r, maxY}, {0, 1});
  corner({minX + r, maxY - r}, pi / 2);
  edge({minX, maxY - r}, {minX, minY + r}, {-1, 0});
  corner({minX + r, minY + r}, pi);
  return samples;
}

std::vector<QPointF> roundedRect(const QRectF& rect, double radius, double wobble, std::int64_t seed) {
  const auto samples = roundedRectSamples(rect, radius);
  std::vector<QPointF> points;
  points.reserve(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double w = centredWobble(seed, static_cast<std::int64_t>(i));
    // Moves the point in or out along its normal, so the wobble does not bunch samples along the
    // edge.
    points.push_back(samples[i].point + w * wobble * samples[i].normal);
  }
  return points;
}

// A Catmull-Rom spline through all points, written as Bézier segments: the tangent at a point is
// half the distance between its neighbours, and a third of that gives the sixth. Fewer than 3
// points give an empty path.
QPainterPath closedCurve(const std::vector<QPointF>& p) {
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  const std::size_t n = p.size();
  if (n < 3) return path;
  auto at = [&](std::size_t i) { return p[i % n]; };
  path.moveTo(p[0]);
  for (std::size_t i = 0; i < n; ++i) {
    const QPointF c1 = at(i) + (at(i + 1) - at(i + n - 1)) / 6;
    // Indices wrap around in at(); the i + n - 1 above avoids going below zero in an unsigned
    // type.
    const QPointF c2 = at(i + 1) - (at(i + 2) - at(i)) / 6;
    path.cubicTo(c1, c2, at(i + 1));
  }
  path.closeSubpath();
  return path;
}

void openCurve(const std::vector<QPointF>& p, QPainterPath& path) {
  const std::size_t n = p.size();
  if (n == 0) return;
  path.moveTo(p[0]);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    // At the ends the missing neighbour is replaced by the end point itself. For points at x = 0,
    // 6 and 12, the second segment has its controls at 8 and 11.
    const QPointF c1 = p[j] + (p[j + 1] - p[j == 0 ? 0 : j - 1]) / 6;
    const QPointF c2 = p[j + 1] - (p[std::min(j + 2, n - 1)] - p[j]) / 6;
    path.cubicTo(c1, c2, p[j + 1]);
  }
}

std::vector<QPointF> arc(QPointF center, double radius, double from, double to, double wobble,
                         std::int64_t seed) {
  if (!finite(from) || !finite(to) || !finite(radius) || !finite(wobble) || !finite(center.x()) ||
      !finite(center.y()))
    return {};
  // One step per 20 degrees, so a quarter turn gives 4.5, cut to 4 steps and 5 points. Only the
  // count uses the absolute value; an arc with to < from runs backwards.
  const double span = std::abs(to - from) / 0.3490658503988659;
  if (span > kMaxSamples) return {};
  const int steps = std::max(4, static_cast<int>(span));
  std::vector<QPointF> points;
  points.reserve(steps + 1);
  for (int i = 0; i <= steps; ++i) {
    const double a = from + (to - from) * i / steps;
    // The first and last points have different indices, so a full circle does not close exactly.
    const double r = radius + centredWobble(seed, i) * wobble;
    points.push_back(center + r * QPointF(std::cos(a), std::sin(a)));
  }
  return points;
}

}  // namespace Scribble

Pen::Pen(const QRectF& rect, std::int64_t seed) : rect(rect), seed(seed) {}

double Pen::m() const { return std::min(rect.width(), rect.height()); }

QPointF Pen::point(double x, double y) const {
  return {rect.x() + x * rect.width(), rect.y() + y * rect.height()};
}

void Pen::box(double x, double y, double w, double h, double radius) {
  strokes = addSeeds(strokes, 1);
  const QRectF box(point(x, y), QSizeF(w * rect.width(), h * rect.height()));
  // Radius and wobble scale with the shorter side: a 40 × 24 rectangle gives a wobble factor of
  // 0.288.
  const auto points = Scribble::roundedRect(box, radius * m(), 0.012 * m(), addSeeds(strokes, seed));
  path.addPath(Scribble::closedCurve(points));
}

void Pen::line(double x1, double y1, double x2, double y2) {
  strokes = addSeeds(strokes, 1);
  const QPointF p1 = point(x1, y1), p2 = point(x2, y2);
  const double dx = p2.x() - p1.x(), dy = p2.y() - p1.y();
  // The minimum keeps the division below defined when both ends coincide.
  const double length = std::max(0.001, std::sqrt(dx * dx + dy * dy));
  const double bend = centredWobble(seed, strokes) * length * 0.04;
  path.moveTo(p1);
  // The control point lies beside the middle, at right angles to the line. For a length of 100 and
  // a wobble value of 0.25, bend is 1 and the curve passes 0.5 from the straight line.
  path.quadTo(QPointF((p1.x() + p2.x()) * 0.5 - dy / length * bend, (p1.y() + p2.y()) * 0.5 + dx / length * bend),
              p2);
}

void Pen::arc(double cx, double cy, double radius, double fromDegrees, double toDegrees) {
  strokes = addSeeds(strokes, 1);
  const double toRadians = std::numbers::pi / 180;
  const auto points = Scribble::arc(point(cx, cy), radius * m(), fromDegrees * toRadians, toDegrees * toRadians,
                                    0.01 * m(), addSeeds(strokes, seed));
  Scribble::openCurve(points, path);
}

// `direction` is in radians, unlike the degrees of arc(). The barbs are straight and leave the
// stroke count alone, so an arrowhead does not alter later strokes. Pointing right with a length
// of 10, they end about 8.5 behind the tip and 5.2 above and below it.
void Pen::arrowhead(double x, double y, double direction, double size) {
  if (!std::isfinite(direction) || !std::isfinite(size)) return;
  const QPointF tip = point(x, y);
  const double back = direction + std::numbers::pi;
  const double length = size * m();
  path.moveTo(tip);
  path.lineTo(tip + length * QPointF(std::cos(back - 0.55), std::sin(back - 0.55)));
  path.moveTo(tip);
  path.lineTo(tip + length * QPointF(std::cos(back + 0.55), std::sin(back + 0.55)));
}

}  // namespace pelorin::kit
