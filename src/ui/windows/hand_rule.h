#pragma once
// The hand-drawn horizontal rule of the main window's sheets and session
// bar: always the same drawing (the kit's wobble at seed 77).
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <vector>

#include "ui/kit/ink.h"

namespace pelorin::windows {

struct HandRule {
  static constexpr int kPoints = 15;
  static constexpr double kHeight = 4;

  // 15 points across the full width, at most 1.1 above or below the middle.
  static std::vector<QPointF> points(const QRectF& rect);
  static QPainterPath path(const QRectF& rect);
};

// The rule stroked in a palette colour, 4 high, as wide as it is laid out.
class HandRuleView : public QWidget {
 public:
  HandRuleView(kit::InkColor color, double lineWidth, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {40, static_cast<int>(HandRule::kHeight)}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  kit::InkColor color_;
  double lineWidth_;
};

}  // namespace pelorin::windows
