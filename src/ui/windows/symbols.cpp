/*
 * Draws the symbols as strokes and dots placed in fractions of a square, so the same numbers serve
 * each size. A SymbolIcon keeps a symbol, a size and an ink colour; its paint event resolves the
 * colour and hands all three to the free function, which centres the square in the widget.
 * Changing the symbol or colour later schedules a repaint, while the size stays as constructed.
 */
#include "ui/windows/symbols.h"

#include <QPainterPath>
#include <cmath>

#include "ui/kit/decorative.h"

namespace pelorin::windows {

// The cases change pen and brush freely because save and restore give the caller's painter back as
// it came, so a case must leave by break, not return. There is no default: a new enumerator
// without a case would paint nothing.
void paintSymbol(QPainter& painter, const QRectF& frame, Symbol symbol, double size, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(frame.center().x() - size / 2, frame.center().y() - size / 2, size, size);
  const double s = size;
  // At size 20 the line is 1.8 wide; below about 11 the floor of 1 stops it thinning further.
  const double stroke = std::max(1.0, s * 0.09);
  QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  const auto at = [&](double x, double y) { return QPointF(box.left() + x * s, box.top() + y * s); };
  switch (symbol) {
    case Symbol::eye:
    case Symbol::eyeSlash: {
      QPainterPath lids(at(0.04, 0.5));
      lids.quadTo(at(0.5, 0.06), at(0.96, 0.5));
      lids.quadTo(at(0.5, 0.94), at(0.04, 0.5));
      painter.drawPath(lids);
      painter.setBrush(color);
      painter.drawEllipse(at(0.5, 0.5), s * 0.13, s * 0.13);
      if (symbol == Symbol::eyeSlash) painter.drawLine(at(0.14, 0.1), at(0.86, 0.9));
      break;
    }
    case Symbol::hourglass: {
      painter.drawLine(at(0.22, 0.1), at(0.78, 0.1));
      painter.drawLine(at(0.22, 0.9), at(0.78, 0.9));
      QPainterPath glass(at(0.3, 0.1));
      glass.cubicTo(at(0.3, 0.38), at(0.46, 0.44), at(0.46, 0.5));
      glass.cubicTo(at(0.46, 0.56), at(0.3, 0.62), at(0.3, 0.9));
      // A new subpath keeps the two sides unjoined, leaving an open neck from 0.46 to 0.54.
      glass.moveTo(at(0.7, 0.1));
      glass.cubicTo(at(0.7, 0.38), at(0.54, 0.44), at(0.54, 0.5));
      glass.cubicTo(at(0.54, 0.56), at(0.7, 0.62), at(0.7, 0.9));
      painter.drawPath(glass);
      break;
    }
    case Symbol::exclamationCircle:
    case Symbol::infoCircle: {
      // A stroke and a dot in a circle: the dot below for "!", above for "i".
      const bool info = symbol == Symbol::infoCircle;
      painter.drawEllipse(box.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
      painter.drawLine(at(0.5, info ? 0.44 : 0.26), at(0.5, info ? 0.74 : 0.56));
      painter.setBrush(color);
      // With no pen the dot's radius is exactly 0.7 of the stroke; an outline would add another
      // half stroke.
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(at(0.5, info ? 0.28 : 0.73), stroke * 0.7, stroke * 0.7);
      break;
    }
    case Symbol::checkmarkCircle: {
      painter.drawEllipse(box.adjusted(s * 0.06, s * 0.06, -s * 0.06, -s * 0.06));
      QPainterPath tick(at(0.3, 0.52));
      tick.lineTo(at(0.44, 0.66));
      tick.lineTo(at(0.71, 0.36));
      painter.drawPath(tick);
      break;
    }
    case Symbol::menubarRectangle: {
      // A screen outline with its bar along the top.
      const QRectF screen(at(0.06, 0.16), at(0.94, 0.84));
      painter.drawRoundedRect(screen, s * 0.1, s * 0.1);
      painter.drawLine(at(0.06, 0.34), at(0.94, 0.34));
      break;
    }
    case Symbol::exclamationTriangle: {
      QPainterPath triangle(at(0.5, 0.08));
      triangle.lineTo(at(0.95, 0.88));
      triangle.lineTo(at(0.05, 0.88));
      triangle.closeSubpath();
      painter.drawPath(triangle);
      painter.drawLine(at(0.5, 0.38), at(0.5, 0.6));
      painter.setBrush(color);
      painter.setPen(Qt::NoPen);
      painter.drawEllipse(at(0.5, 0.74), stroke * 0.7, stroke * 0.7);
      break;
    }
    case Symbol::checkmarkSeal: {
      // A rosette of twelve bumps around the tick.
      QPainterPath seal;
      constexpr int kBumps = 12;
      // Points alternate between radii 0.46 and 0.39 every 15 degrees, starting at the top (-90
      // degrees). The loop includes 24, which lands back on point 0 and closes the outline without
      // closeSubpath.
      for (int i = 0; i <= kBumps * 2; ++i) {
        const double angle = i * M_PI / kBumps - M_PI / 2;
        const double radius = (i % 2 == 0 ? 0.46 : 0.39) * s;
        const QPointF point(box.center().x() + radius * std::cos(angle), box.center().y() + radius * std::sin(angle));
        if (i == 0) {
          seal.moveTo(point);
        } else {
          seal.lineTo(point);
        }
      }
      painter.drawPath(seal);
      QPainterPath tick(at(0.32, 0.52));
      tick.lineTo(at(0.45, 0.65));
      tick.lineTo(at(0.69, 0.38));
      painter.drawPath(tick);
      break;
    }
  }
  painter.restore();
}

SymbolIcon::SymbolIcon(Symbol symbol, double size, kit::InkColor color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), size_(size), color_(std::move(color)) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  kit::markDecorative(this);
}

void SymbolIcon::setSymbol(Symbol symbol, const kit::InkColor& color) {
  if (symbol == symbol_ && color == color_) return;
  symbol_ = symbol;
  color_ = color;
  update();
}

QSize SymbolIcon::sizeHint() const {
  // Leaves a margin around the square, rounded up to whole pixels: size 16 gives 19.2, so a side
  // of 20 with 2 spare on each edge.
  const int side = static_cast<int>(std::ceil(size_ * 1.2));
  return {side, side};
}

void SymbolIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setOpacity(isEnabled() ? 1 : 0.45);
  paintSymbol(painter, rect(), symbol_, size_, color_.resolved());
}

}  // namespace pelorin::windows
