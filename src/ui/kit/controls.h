#pragma once
// The kit's controls: the sketch push button, the selectable choice tile,
// the numbered step heading, the scribbled busy indicator, the horizontal
// shake and the tilted "live" stamp.
#include <QAbstractButton>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "ui/kit/animation.h"
#include "ui/kit/doodle.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/ink.h"
#include "ui/kit/motion.h"
#include "ui/kit/surfaces.h"

class QHBoxLayout;
class QGraphicsOpacityEffect;

namespace pelorin::kit {

// The desktop's font at a size in pixels (fractions kept), in its fixed
// family for `monospaced`; medium and semibold take the nearest face.
QFont kitFont(double pixels, QFont::Weight weight, bool monospaced = false);

// Lift is in points: how far the card stands above its outline.
class SketchButton : public QAbstractButton {
 public:
  enum class Kind { primary, secondary, quiet };

  struct Metrics {
    double fontPixels;
    QFont::Weight weight;
    double paddingX, paddingY;
    SketchPanel::Look panel;  // lift 0 here
  };

  SketchButton(const QString& text, Kind kind, bool large = false, QWidget* parent = nullptr);

  Kind kind() const { return kind_; }
  // The same button in another kind (the panel's start that becomes a stop).
  void setKind(Kind kind);
  bool large() const { return large_; }
  // A doodle before the text (or alone when the text is empty).
  void setDoodle(std::optional<Doodle> doodle);
  std::optional<Doodle> doodle() const { return doodle_; }
  bool hovering() const { return hovering_; }

  static Metrics metrics(Kind kind, bool large);
  static InkColor foreground(Kind kind);
  // What is shown now: the panel's lift (lift − press), the offset of the
  // whole (press / 2 on both axes) and the opacity.
  double panelLift() const;
  double offset() const;
  double opacity() const { return isEnabled() ? 1 : 0.45; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  bool lifted() const;
  void follow();

  Kind kind_;
  bool large_;
  std::optional<Doodle> doodle_;
  bool hovering_ = false;
  Transition hover_{0};
  Spring press_{0.2, 0.6};
  FrameTicker ticker_;
};

// A selectable card around any content widget. Clicking runs the action;
// the caller decides the selection.
class ChoiceTile : public QAbstractButton {
 public:
  ChoiceTile(QWidget* content, bool selected, double radius, double padding, std::int64_t seed, bool showsCheck,
             QWidget* parent = nullptr);

  QWidget* content() const { return content_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  bool hovering() const { return hovering_; }
  DrawnDoodle* check() const { return check_; }

  double panelLift() const;
  double offset() const;
  double opacity() const { return isEnabled() || selected_ ? 1 : 0.5; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  // Clicks run the action; they do not toggle the selection.
  void nextCheckState() override {}
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

 private:
  void follow();
  void place();

  QWidget* content_;
  bool selected_;
  double radius_, padding_;
  std::int64_t seed_;
  bool hovering_ = false;
  DrawnDoodle* check_ = nullptr;
  QGraphicsOpacityEffect* fade_;
  Spring selection_{0.28, 0.62};
  Spring press_{0.2, 0.7};
  Transition hover_{0};
  FrameTicker ticker_;
};

class StepHeader : public QWidget {
 public:
  StepHeader(int number, const QString& title, QWidget* parent = nullptr);

  // "%02d": at least two digits.
  static QString numberText(int number);
  QString title() const { return title_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int number_;
  QString title_;
};

class ScribbleSpinner : public QWidget {
 public:
  struct Frame {
    std::int64_t seed;
    double trimFrom, trimTo;
    double degrees;
  };

  ScribbleSpinner(double size, InkColor color, QWidget* parent = nullptr);

  static Frame frameAt(double referenceSeconds);
  static double lineWidth(double size);
  static void paint(QPainter& painter, const QRectF& frame, double size, const QColor& color, double seconds);
  bool ticking() const { return timeline_.ticking(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double size_;
  InkColor color_;
  Timeline timeline_;
};

struct ShakeEffect {
  double travel = 0;

  // Horizontal offset at the animated value: three whole swings per unit.
  double offset(double value) const;
};

class LiveStamp : public QWidget {
 public:
  explicit LiveStamp(const QString& text, QWidget* parent = nullptr);

  QString shownText() const { return text_.toUpper(); }
  std::int64_t seed() const { return boil_.seed(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QSizeF contentSize() const;

  QString text_;
  BoilingSeed boil_;
};

}  // namespace pelorin::kit
