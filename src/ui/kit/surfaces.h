#pragma once
// What the interface is drawn on and around: the wobbly rectangle, the card
// panel, the highlighter swash and the dot paper. All are decorative:
// painted, with no accessible object of their own.
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "ui/kit/animation.h"
#include "ui/kit/ink.h"

namespace pelorin::kit {

struct SketchRect {
  double radius = 0;
  double wobble = 0;
  std::int64_t seed = 0;

  QPainterPath path(const QRectF& rect) const;
};

// The card background behind panels, buttons and tiles. Its seed is kept for
// the callers; the drawing does not depend on it.
class SketchPanel : public QWidget {
 public:
  struct Look {
    double radius;
    InkColor fill;
    InkColor stroke;
    double lineWidth;
    double lift;
    std::int64_t seed;
  };

  explicit SketchPanel(const Look& look, QWidget* parent = nullptr);

  const Look& look() const { return look_; }
  void setLook(const Look& look);

  // min(16, radius × 1.4).
  static double cornerRadius(double radius);
  // A rounded rectangle with curvature-continuous corners.
  static QPainterPath continuousRoundedRect(const QRectF& rect, double cornerRadius);
  // Paints the card into `rect`: fill, the lift outline, the stroke.
  static void paint(QPainter& painter, const QRectF& rect, const Look& look);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
};

struct MarkerSwash {
  std::int64_t seed = 0;

  // 12 smoothed points around `rect` widened by 5 and narrowed by 8 % of its height.
  QPainterPath path(const QRectF& rect) const;
};

// The swash behind one widget; made by markerHighlight(). It lives as a
// sibling stacked under the widget and follows its geometry.
class MarkerHighlight : public QWidget {
 public:
  static constexpr double kOnDuration = 0.32;
  static constexpr double kOffDuration = 0.12;

  MarkerHighlight(QWidget* target, bool on, std::int64_t seed);

  QWidget* target() const { return target_; }
  bool on() const { return on_; }
  // Animates: on in 0.32 s, off in 0.12 s, both with the ease-out curve.
  void setOn(bool on);
  void setSeed(std::int64_t seed);
  // What is shown now: horizontal scale (0.001 … 1) and opacity (0 … 1).
  double widthScale() const { return scale_.value(); }
  double opacity() const { return opacity_.value(); }
  // The swash's rectangle (the target's, in this widget's coordinates).
  QRectF swashFrame() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow();

  QPointer<QWidget> target_;
  bool on_;
  std::int64_t seed_;
  Transition scale_;
  Transition opacity_;
  FrameTicker ticker_;
};

// Puts the swash behind `view` (which must have a parent) or switches the one
// already there. Returns it (null when the view has no parent).
MarkerHighlight* markerHighlight(QWidget* view, bool on, std::int64_t seed);

// Dot paper: 1.4-point dots every `spacing` points on Ink.paper.
class GridPaper : public QWidget {
 public:
  explicit GridPaper(double spacing, QWidget* parent = nullptr);

  double spacing() const { return spacing_; }
  void setSpacing(double spacing);

  // The dot centres inside `area` (clipped to the canvas): spacing / 2 + i ×
  // spacing, strictly below the canvas width and height. None for a spacing
  // that is zero, negative or not finite.
  static std::vector<QPointF> dotCentres(const QSizeF& canvas, double spacing, const QRectF& area);
  // Paints the paper and the dots inside `area`.
  static void paint(QPainter& painter, const QSizeF& canvas, double spacing, const QRectF& area);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double spacing_;
};

}  // namespace pelorin::kit
