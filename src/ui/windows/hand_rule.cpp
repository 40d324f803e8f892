/*
 * Draws a wavy horizontal line: points() places the points, path() joins them with the kit's
 * curve, and the view strokes that path across its own rectangle at each paint.
 */
#include "ui/windows/hand_rule.h"

#include <QPainter>

#include "ui/kit/decorative.h"
#include "ui/kit/scribble.h"

namespace pelorin::windows {

namespace {
constexpr std::int64_t kSeed = 77;
constexpr double kWander = 1.1;
}  // namespace

// Dividing by kPoints - 1 puts the first and last points on the edges: a width of 280 gives 14
// gaps of 20. The fixed seed gives the same offsets at every repaint, so the line does not
// shimmer.
std::vector<QPointF> HandRule::points(const QRectF& rect) {
  std::vector<QPointF> points;
  points.reserve(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    points.emplace_back(rect.left() + rect.width() * i / (kPoints - 1),
                        rect.center().y() + kit::centredWobble(kSeed, i) * kWander);
  }
  return points;
}

QPainterPath HandRule::path(const QRectF& rect) {
  QPainterPath path;
  kit::Scribble::openCurve(points(rect), path);
  return path;
}

HandRuleView::HandRuleView(kit::InkColor color, double lineWidth, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), lineWidth_(lineWidth) {
  setFixedHeight(static_cast<int>(HandRule::kHeight));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  kit::markDecorative(this);
}

void HandRuleView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color_.resolved(), lineWidth_, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(HandRule::path(QRectF(rect())));
}

}  // namespace pelorin::windows
