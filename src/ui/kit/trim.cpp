/*
 * Cuts a path to a range of its arc length by breaking it into lines and cubics, measuring each,
 * and rebuilding the pieces that fall in the range. Cubic lengths are integrated numerically, and
 * a cut at a given length is turned into a curve parameter by bisection before the curve is split.
 * trimmedPath and pathLength share the same segment list, so their measures agree. Nothing is
 * cached: each call measures the path again, apart from the early returns of trimmedPath.
 */
#include "ui/kit/trim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace pelorin::kit {
namespace {

// A drawn piece of a path: a line (p0 → p3) or a cubic (p0, p1, p2, p3).
struct Segment {
  bool cubic = false;
  // Set on the first drawn piece after a move, where the trimmed result must lift its pen too.
  bool startsSubpath = false;
  std::array<QPointF, 4> p;
  double length = 0;
};

QPointF cubicDerivative(const std::array<QPointF, 4>& p, double t) {
  const double u = 1 - t;
  return 3 * u * u * (p[1] - p[0]) + 6 * u * t * (p[2] - p[1]) + 3 * t * t * (p[3] - p[2]);
}

// Arc length of a cubic from 0 to t: 5-point Gauss–Legendre on 8 pieces.
double cubicLength(const std::array<QPointF, 4>& p, double t) {
  static constexpr double nodes[5] = {-0.9061798459386640, -0.5384693101056831, 0.0, 0.5384693101056831,
                                      0.9061798459386640};
  static constexpr double weights[5] = {0.2369268850561891, 0.4786286704993665, 0.5688888888888889,
                                        0.4786286704993665, 0.2369268850561891};
  constexpr int pieces = 8;
  double sum = 0;
  const double step = t / pieces;
  for (int k = 0; k < pieces; ++k) {
    const double mid = (k + 0.5) * step, half = step / 2;
    for (int i = 0; i < 5; ++i) {
      const QPointF d = cubicDerivative(p, mid + half * nodes[i]);
      // The five weights add up to 2, the width of the standard interval, so multiplying by `half`
      // scales them to this piece.
      sum += weights[i] * half * std::hypot(d.x(), d.y());
    }
  }
  return sum;
}

// The parameter where the cubic's length from 0 reaches `length`.
double cubicParameterAt(const std::array<QPointF, 4>& p, double length) {
  // Length never falls as t grows, so bisection finds the crossing. Fifty halvings narrow the
  // range to about 1e-15, each costing a full length integration.
  double low = 0, high = 1;
  for (int i = 0; i < 50; ++i) {
    const double mid = (low + high) / 2;
    (cubicLength(p, mid) < length ? low : high) = mid;
  }
  return (low + high) / 2;
}

// de Casteljau: the part of the cubic before t and the part after it.
std::pair<std::array<QPointF, 4>, std::array<QPointF, 4>> split(const std::array<QPointF, 4>& p, double t) {
  const QPointF a = p[0] + (p[1] - p[0]) * t, b = p[1] + (p[2] - p[1]) * t, c = p[2] + (p[3] - p[2]) * t;
  const QPointF d = a + (b - a) * t, e = b + (c - b) * t;
  const QPointF f = d + (e - d) * t;
  return {{p[0], a, d, f}, {f, e, c, p[3]}};
}

// Cutting at t1 first means t0 has to be rescaled to the remaining head: for 0.25 to 0.5 the
// second cut is at 0.25 / 0.5 = 0.5. The early return also avoids dividing by a zero t1.
std::array<QPointF, 4> cubicPart(const std::array<QPointF, 4>& p, double t0, double t1) {
  auto head = split(p, t1).first;
  if (t0 <= 0 || t1 <= 0) return head;
  return split(head, t0 / t1).second;
}

std::vector<Segment> segmentsOf(const QPainterPath& path) {
  std::vector<Segment> segments;
  QPointF current;
  bool newSubpath = true;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    if (e.isMoveTo()) {
      current = e;
      // The flag waits for the next drawn piece, so several moves in a row produce no segments.
      newSubpath = true;
    } else if (e.isLineTo()) {
      Segment s{false, newSubpath, {current, current, QPointF(e), QPointF(e)}, 0};
      s.length = std::hypot(e.x - current.x(), e.y - current.y());
      segments.push_back(s);
      current = e;
      newSubpath = false;
    } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
      Segment s{true, newSubpath, {current, QPointF(e), QPointF(path.elementAt(i + 1)), QPointF(path.elementAt(i + 2))}, 0};
      s.length = cubicLength(s.p, 1);
      segments.push_back(s);
      current = s.p[3];
      newSubpath = false;
      // A cubic occupies three path elements, its two control points and its end, so two more are
      // skipped.
      i += 2;
    }
  }
  return segments;
}

}  // namespace

double pathLength(const QPainterPath& path) {
  double total = 0;
  for (const auto& s : segmentsOf(path)) total += s.length;
  return total;
}

QPainterPath trimmedPath(const QPainterPath& path, double from, double to) {
  // NaN counts as 0, since clamping would let it through; a NaN `to` therefore gives an empty
  // path.
  from = std::clamp(std::isnan(from) ? 0.0 : from, 0.0, 1.0);
  to = std::clamp(std::isnan(to) ? 0.0 : to, 0.0, 1.0);
  if (from <= 0 && to >= 1) return path;
  QPainterPath result;
  result.setFillRule(path.fillRule());
  if (to <= from) return result;

  const auto segments = segmentsOf(path);
  double total = 0;
  for (const auto& s : segments) total += s.length;
  // For lines of 30 and 70 trimmed from 0.2 to 0.5, a = 20 and b = 50. The first line is drawn
  // from two thirds of its length to its end, the second up to 20 / 70 of its length.
  const double a = from * total, b = to * total;

  double start = 0;  // length before the current segment
  bool joined = false;  // the result's pen stands at the current segment's start
  for (const auto& s : segments) {
    const double end = start + s.length;
    if (s.startsSubpath) joined = false;
    const double lo = std::max(a, start), hi = std::min(b, end);
    // A zero-length piece has no overlap to measure, so it is kept when its position lies within
    // the range.
    if (hi > lo || (s.length == 0 && start >= a && start <= b && b > a)) {
      const double t0 = s.length > 0 ? (lo - start) / s.length : 0;
      const double t1 = s.length > 0 ? (hi - start) / s.length : 1;
      if (s.cubic) {
        // Length is not proportional to t on a cubic, so the cut is searched for rather than taken
        // from t0 directly.
        const double u0 = t0 <= 0 ? 0 : cubicParameterAt(s.p, lo - start);
        const double u1 = t1 >= 1 ? 1 : cubicParameterAt(s.p, hi - start);
        const auto part = cubicPart(s.p, u0, u1);
        // A move starts a new subpath, so it is left out when the pen already stands here;
        // otherwise the line joins between consecutive pieces would be lost.
        if (!joined || u0 > 0) result.moveTo(part[0]);
        result.cubicTo(part[1], part[2], part[3]);
      } else {
        const QPointF p0 = s.p[0] + (s.p[3] - s.p[0]) * t0, p1 = s.p[0] + (s.p[3] - s.p[0]) * t1;
        if (!joined || t0 > 0) result.moveTo(p0);
        result.lineTo(p1);
      }
      joined = hi >= end;
    } else {
      joined = false;
    }
    start = end;
    // Stopping only beyond b still lets a zero-length piece exactly at b be visited.
    if (start > b) break;
  }
  return result;
}

}  // namespace pelorin::kit
