/*
 * Turns an icon kind into strokes laid out on a unit square, x to the right and y down, and
 * returns them as one path fitted to the caller's rectangle. path() seeds a pen, and draw() issues
 * that kind's lines, boxes, arcs and dots through it. The order of those calls matters: the views
 * reveal an icon by trimming this path from its start.
 */
#include "ui/kit/doodle.h"

#include "ui/kit/scribble.h"

namespace pelorin::kit {
namespace {

void dot(Pen& pen, double cx, double cy) {
  // The ellipse goes straight into the path, past the pen's stroke calls. In a 24 by 24 rectangle
  // the radius is 0.84.
  const double r = 0.035 * pen.m();
  pen.path.addEllipse(pen.point(cx, cy), r, r);
}

void draw(Doodle kind, Pen& p) {
  switch (kind) {
    case Doodle::tv:
      p.line(0.5, 0.22, 0.34, 0.06);
      p.line(0.5, 0.22, 0.68, 0.08);
      p.box(0.07, 0.22, 0.86, 0.58, 0.12);
      p.line(0.27, 0.8, 0.21, 0.93);
      p.line(0.73, 0.8, 0.79, 0.93);
      break;
    case Doodle::laptop:
      p.box(0.15, 0.16, 0.7, 0.52, 0.07);
      p.box(0.03, 0.7, 0.94, 0.12, 0.05);
      break;
    case Doodle::window:
      p.box(0.06, 0.13, 0.88, 0.74, 0.09);
      p.line(0.07, 0.34, 0.93, 0.34);
      dot(p, 0.17, 0.235);
      dot(p, 0.27, 0.235);
      dot(p, 0.37, 0.235);
      break;
    case Doodle::extend:
      p.box(0.03, 0.36, 0.4, 0.29, 0.05);
      p.box(0, 0.67, 0.46, 0.08, 0.03);
      p.box(0.52, 0.2, 0.46, 0.48, 0.08);
      p.line(0.62, 0.68, 0.58, 0.79);
      p.line(0.88, 0.68, 0.92, 0.79);
      p.line(0.46, 0.05, 0.46, 0.19);
      p.line(0.39, 0.12, 0.53, 0.12);
      break;
    case Doodle::refresh:
      p.arc(0.5, 0.5, 0.33, -40, 250);
      // The tip is the end of the arc above: 0.5 + 0.33·cos 250° = 0.387 and 0.5 + 0.33·sin 250° =
      // 0.190. The direction is the tangent there, 340° in radians, so a change to the arc's
      // radius or end angle needs new numbers here.
      p.arrowhead(0.38713335270252913, 0.18990143514065028, 5.93411945678072, 0.2);
      break;
    case Doodle::check:
      // The short leg comes first, so a growing trim draws the tick as a hand would.
      p.line(0.16, 0.54, 0.4, 0.78);
      p.line(0.4, 0.78, 0.86, 0.22);
      break;
    case Doodle::play:
      p.line(0.3, 0.18, 0.3, 0.82);
      p.line(0.3, 0.82, 0.82, 0.5);
      p.line(0.82, 0.5, 0.3, 0.18);
      break;
    case Doodle::stop:
      p.box(0.22, 0.22, 0.56, 0.56, 0.1);
      break;
    case Doodle::sliders: {
      // Each row holds y first, then the knob's x. The rail stops one knob radius short on both
      // sides: the first row runs from 0.08 to 0.57 and from 0.75 to 0.92.
      const double rows[3][2] = {{0.26, 0.66}, {0.5, 0.34}, {0.74, 0.58}};
      for (const auto& [y, x] : rows) {
        p.line(0.08, y, x - 0.09, y);
        p.line(x + 0.09, y, 0.92, y);
        // From -100 to 270 is 370 degrees, so the ring overlaps its own start by 10.
        p.arc(x, y, 0.09, -100, 270);
      }
      break;
    }
    case Doodle::waves:
      p.arc(0.12, 0.5, 0.26, -45, 45);
      p.arc(0.12, 0.5, 0.52, -40, 40);
      p.arc(0.12, 0.5, 0.78, -35, 35);
      break;
    case Doodle::lock:
      // The half circle ends at y 0.46, just inside the body whose top edge is at 0.44, which
      // leaves no gap between them.
      p.arc(0.5, 0.46, 0.2, 180, 360);
      p.box(0.18, 0.44, 0.64, 0.46, 0.1);
      p.line(0.5, 0.6, 0.5, 0.72);
      break;
    case Doodle::warning:
      p.arc(0.5, 0.5, 0.42, -100, 270);
      p.line(0.5, 0.26, 0.5, 0.56);
      dot(p, 0.5, 0.72);
      break;
    case Doodle::loop:
      p.arc(0.5, 0.5, 0.42, -100, 270);
      break;
    case Doodle::cross:
      p.line(0.22, 0.22, 0.78, 0.78);
      p.line(0.78, 0.22, 0.22, 0.78);
      break;
    case Doodle::chevron:
      p.line(0.2, 0.38, 0.5, 0.66);
      p.line(0.5, 0.66, 0.8, 0.38);
      break;
    case Doodle::openWindow:
      p.box(0.1, 0.28, 0.6, 0.6, 0.1);
      p.line(0.46, 0.52, 0.88, 0.12);
      // The head sits on the end of the shaft and points up and right at -45°, close to the
      // shaft's own slope.
      p.arrowhead(0.88, 0.12, -0.7853981633974483, 0.22);
      break;
    case Doodle::bolt:
      p.line(0.58, 0.06, 0.26, 0.54);
      p.line(0.26, 0.54, 0.52, 0.54);
      p.line(0.52, 0.54, 0.4, 0.94);
      p.line(0.4, 0.94, 0.76, 0.42);
      p.line(0.76, 0.42, 0.5, 0.42);
      p.line(0.5, 0.42, 0.58, 0.06);
      break;
    case Doodle::pencil:
      p.line(0.18, 0.7, 0.66, 0.22);
      p.line(0.32, 0.84, 0.8, 0.36);
      p.line(0.66, 0.22, 0.8, 0.36);
      p.line(0.18, 0.7, 0.12, 0.9);
      p.line(0.12, 0.9, 0.32, 0.84);
      p.line(0.58, 0.3, 0.72, 0.44);
      p.line(0.1, 0.96, 0.92, 0.96);
      break;
    case Doodle::clapper:
      p.box(0.08, 0.4, 0.84, 0.5, 0.06);
      p.line(0.08, 0.4, 0.84, 0.16);
      p.line(0.12, 0.3, 0.08, 0.4);
      p.line(0.3, 0.34, 0.24, 0.24);
      p.line(0.52, 0.28, 0.46, 0.18);
      p.line(0.74, 0.21, 0.68, 0.11);
      p.line(0.36, 0.4, 0.28, 0.9);
      p.line(0.62, 0.4, 0.54, 0.9);
      break;
  }
}

}  // namespace

std::optional<Doodle> doodleFromRawValue(int raw) {
  // Checked before the cast, so 19 or -1 gives no kind instead of an enum value that draw() has no
  // case for.
  if (raw < 0 || raw >= kDoodleCount) return std::nullopt;
  return static_cast<Doodle>(raw);
}

QPainterPath path(Doodle kind, const QRectF& rect, std::int64_t seed) {
  Pen pen(rect, addSeeds(seed, multiplySeed(rawValue(kind), 31)));
  // With the winding rule, overlapping outlines that turn the same way do not cut holes in each
  // other if the path is filled.
  pen.path.setFillRule(Qt::WindingFill);
  draw(kind, pen);
  return pen.path;
}

}  // namespace pelorin::kit
