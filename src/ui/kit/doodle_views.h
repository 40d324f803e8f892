#pragma once
// Widgets that show doodles: the stroked icon, the icon that draws itself in
// and out, and the seed that makes drawings boil. All are decorative.
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "ui/kit/animation.h"
#include "ui/kit/doodle.h"
#include "ui/kit/ink.h"

class QPainter;

namespace pelorin::kit {

// Makes the drawing of a host widget boil: while active and motion is
// allowed, seed() is base + (n mod 3) × 17 with n = trunc(seconds since
// 2001-01-01 × 7), and the host is repainted at each change of n while it is
// on screen; otherwise seed() is base. The host paints its content with
// seed(); content made of other widgets takes each new seed from `content`.
class BoilingSeed : public QObject {
 public:
  using Content = std::function<void(std::int64_t seed)>;

  BoilingSeed(QWidget* host, bool active, std::int64_t base, Content content = nullptr);

  bool active() const { return active_; }
  std::int64_t base() const { return base_; }
  void setActive(bool active);
  void setBase(std::int64_t base);

  // The seed to draw with now.
  std::int64_t seed() const;
  // True while the repaint ticks run (active, motion allowed, on screen).
  bool ticking() const { return timer_.pending(); }

  // The seed of the boiling phase at `referenceSeconds`.
  static std::int64_t seedAt(std::int64_t base, double referenceSeconds);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool boiling() const;
  void reschedule();
  // Repaints the host and hands a changed seed to the content.
  void refresh();

  QPointer<QWidget> host_;
  bool active_;
  std::int64_t base_;
  Content content_;
  std::optional<std::int64_t> given_;  // the seed the content has
  KitTimer timer_;
};

// A stroked doodle framed to size × size, drawn from 0 to `progress` of its
// length, boiling on demand.
class DoodleIcon : public QWidget {
 public:
  DoodleIcon(Doodle kind, double size, InkColor color, std::optional<double> weight = std::nullopt,
             double progress = 1, bool boil = false, QWidget* parent = nullptr);

  Doodle kind() const { return kind_; }
  double iconSize() const { return size_; }  // QWidget::size() is the widget's
  double progress() const { return progress_; }
  bool boil() const { return boil_.active(); }
  void setKind(Doodle kind);
  void setColor(const InkColor& color);
  void setWeight(std::optional<double> weight);
  void setProgress(double progress);
  void setBoil(bool boil);
  // The seed drawn now (0 unless boiling).
  std::int64_t seed() const { return boil_.seed(); }

  // weight, else max(1.5, size × 0.07).
  static double lineWidth(double size, std::optional<double> weight);
  // Strokes the doodle into the size × size square centred in `frame`.
  static void paint(QPainter& painter, const QRectF& frame, Doodle kind, double size, const QColor& color,
                    std::optional<double> weight, double progress, std::int64_t seed);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Doodle kind_;
  double size_;
  InkColor color_;
  std::optional<double> weight_;
  double progress_;
  BoilingSeed boil_;
};

// A doodle that draws itself in when it comes on screen showing, and in or
// out whenever it is switched later: in over `duration`, out in 0.12 s,
// both eased out; at once under Reduce Motion. (QWidget's own visibility is
// a different thing: this is whether the strokes are drawn.)
class DrawnDoodle : public QWidget {
 public:
  static constexpr double kHideDuration = 0.12;

  DrawnDoodle(Doodle kind, double size, InkColor color, std::optional<double> weight, bool visible,
              double duration, QWidget* parent = nullptr);

  bool drawnVisible() const { return visible_; }
  void setDrawnVisible(bool visible);
  // Animates the drawn fraction to 1 (show) or 0 (hide).
  void reveal(bool show);
  // The fraction drawn now.
  double progress() const { return progress_.value(); }

  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  Doodle kind_;
  double size_;
  InkColor color_;
  std::optional<double> weight_;
  bool visible_;
  double duration_;
  bool shown_ = false;
  Transition progress_{0};
  FrameTicker ticker_;
};

}  // namespace pelorin::kit
