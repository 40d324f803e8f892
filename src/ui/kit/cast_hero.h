#pragma once
// The animated picture of this computer casting to the TV: the laptop, a
// drawn link and the TV, whose looks tell the stage of casting.
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <string>

#include "ui/kit/animation.h"
#include "ui/kit/controls.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/motion.h"

class QPainter;

namespace pelorin::kit {

// The link's curve in a rectangle: it rises out of the laptop's side and
// dips before reaching the TV.
struct FlowGeometry {
  QPointF start, end, control1, control2;

  explicit FlowGeometry(const QRectF& rect);
};

struct FlowCurve {
  QPainterPath path(const QRectF& rect) const;
};

// Two 12-point barbs at the TV end, half a radian either side of the tangent.
struct FlowHead {
  QPainterPath path(const QRectF& rect) const;
};

// The picture drawn on the TV while live: a frame, three text lines and a
// caption, always with pen seed 5.
struct ScreenLines {
  QPainterPath path(const QRectF& rect) const;
};

enum class CastStage { searching, ready, connecting, live, failed };

// The link between the endpoints, drawn per stage.
class FlowLink : public QWidget {
 public:
  // Drawn in the top `height` points; the widget adds `below` under it.
  FlowLink(CastStage stage, double height, double below, QWidget* parent = nullptr);

  void setStage(CastStage stage);
  // The drawn fraction of the ready curve (drawn once in 0.55 s).
  double readyProgress() const { return ready_.value(); }
  bool ticking() const { return timeline_.ticking(); }

  // The whole drawing for a stage at wall time t (seconds since 2001-01-01).
  static void paint(QPainter& painter, const QRectF& rect, CastStage stage, double t, double readyProgress,
                    bool reduceMotion);

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void enter();

  CastStage stage_;
  double height_;
  bool shown_ = false;
  Transition ready_{0};
  FrameTicker ticker_;
  Timeline timeline_;
};

// The TV doodle with its stage overlay, framed s × s at the top centre of
// a column-wide strip (the waves reach beside the TV).
class HeroTv : public QWidget {
 public:
  HeroTv(CastStage stage, bool compact, QWidget* parent = nullptr);

  void setStage(CastStage stage);
  double screenProgress() const { return screen_.value(); }
  bool ticking() const { return timeline_.ticking(); }
  std::int64_t tvSeed() const { return boil_.seed(); }
  // The s × s frame of the TV and the overlay's rectangle.
  QRectF tvFrame() const;
  QRectF overlayFrame() const;

  QSize sizeHint() const override;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void enter();

  CastStage stage_;
  bool compact_;
  bool shown_ = false;
  Transition screen_{0};
  FrameTicker ticker_;
  BoilingSeed boil_;
  Timeline timeline_;
};

class OneLineText;

class CastHero : public QWidget {
 public:
  using Stage = CastStage;

  struct Sizes {
    double column, spacing, icon, weight, title, linkHeight, linkBelow;
    bool thirdLine;
  };
  static Sizes sizes(bool compact);

  CastHero(Stage stage, const QString& tvName, const QString& tvDetail, const QString& sourceName, bool compact,
           QWidget* parent = nullptr);

  Stage stage() const { return stage_; }
  void setStage(Stage stage);
  // New names and detail in place: the picture and its animations go on.
  void setTexts(const QString& tvName, const QString& tvDetail, const QString& sourceName);
  // Counts the changes into `failed`; each shakes the TV once.
  double shakeCount() const { return shakes_; }
  // The TV column's horizontal shake offset now.
  double shakeOffset() const;

  FlowLink* link() const { return link_; }
  HeroTv* tv() const { return tv_; }
  // The stamp on the TV column, when one is shown.
  LiveStamp* stamp() const { return stamp_; }
  // The texts of the detail lines (empty in the compact size).
  QString tvDetailShown() const;

 private:
  QWidget* column(const QString& title, QWidget* icon, OneLineText*& titleText);
  void describe();
  void rebuildTvThird();
  void placeTv();

  Stage stage_;
  QString tvName_, tvDetail_, sourceName_;
  bool compact_;
  Sizes sizes_;
  FlowLink* link_;
  HeroTv* tv_;
  QWidget* tvHolder_;
  QWidget* tvColumn_;
  QWidget* tvThird_ = nullptr;
  OneLineText* tvTitle_ = nullptr;
  OneLineText* macDetail_ = nullptr;
  LiveStamp* stamp_ = nullptr;
  double shakes_ = 0;
  double shakeStart_ = 0;
  FrameTicker shakeTicker_;
};

// One line of text, cut at the end with an ellipsis when too long.
class OneLineText : public QWidget {
 public:
  OneLineText(const QString& text, const QFont& font, InkColor color, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  InkColor color_;
};

}  // namespace pelorin::kit
