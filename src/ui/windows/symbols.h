#pragma once
// Drawn stand-ins for the few system symbols the settings views show.
#include <QPainter>
#include <QRectF>
#include <QWidget>

#include "ui/kit/ink.h"

namespace pelorin::windows {

enum class Symbol {
  eye,
  eyeSlash,
  hourglass,
  exclamationCircle,
  checkmarkCircle,
  exclamationTriangle,
  checkmarkSeal,
  infoCircle,
  menubarRectangle,
};

// Strokes the symbol into the square of side `size` centred in `frame`.
void paintSymbol(QPainter& painter, const QRectF& frame, Symbol symbol, double size, const QColor& color);

// A symbol at a text size, in a palette colour.
class SymbolIcon : public QWidget {
 public:
  SymbolIcon(Symbol symbol, double size, kit::InkColor color, QWidget* parent = nullptr);

  Symbol symbol() const { return symbol_; }
  const kit::InkColor& color() const { return color_; }
  void setSymbol(Symbol symbol, const kit::InkColor& color);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Symbol symbol_;
  double size_;
  kit::InkColor color_;
};

}  // namespace pelorin::windows
