/*
 * Draws one row with a laptop, a link and a TV, and changes its look as casting moves through its
 * stages. CastHero::setStage hands the stage to the link and the TV, then rebuilds the line under
 * the TV's name and, on entry into failed, shakes the TV column. The child widgets redraw one-shot
 * effects from a Transition kept alive by a FrameTicker, and take the phase of their looping
 * effects from a Timeline. Effects wait for the first show, so a stage set earlier still plays
 * when the widget appears. The painters compute all geometry from a rectangle, which lets one
 * drawing serve both sizes.
 */
#include "ui/kit/cast_hero.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "base/localized.h"
#include "ui/kit/appearance.h"
#include "ui/kit/decorative.h"
#include "ui/kit/miter.h"
#include "ui/kit/scribble.h"
#include "ui/kit/trim.h"

namespace pelorin::kit {
namespace {

constexpr double kHeadLength = 12;
constexpr double kHeadSpread = 0.5;
constexpr double kReadyDuration = 0.55;
constexpr double kScreenDuration = 0.6;
constexpr double kConnectPeriod = 1.3;
constexpr double kDashSpeed = 30;   // points per second
constexpr double kDashRepeat = 20;  // 10 on, 10 off
constexpr double kWavePeriod = 1.6;
constexpr double kShakeDuration = 0.45;
constexpr double kShakeTravel = 6;

// Every line gets round caps, so a dash is painted longer than its pattern says: half the pen's
// width more at each end.
QPen linePen(const QColor& color, double width, Qt::PenJoinStyle join) {
  QPen pen(color, width, Qt::SolidLine, Qt::RoundCap, join);
  pen.setMiterLimit(kMiterLimit);
  return pen;
}

// 0.5 on, 8 off at width 2.4; Qt's dashes are in pen widths.
QPen dottedPen(const QColor& color) {
  // The round caps turn each 0.5 dash into a dot about 0.5 + 2.4 = 2.9 long, with about 5.6 clear
  // before the next.
  QPen pen = linePen(color, 2.4, Qt::MiterJoin);
  pen.setDashPattern({0.5 / 2.4, 8 / 2.4});
  return pen;
}

QPen solidPen(const QColor& color) { return linePen(color, 3, Qt::RoundJoin); }

// std::fmod keeps the sign of its first operand, so a negative remainder is moved up one period:
// -0.3 with period 1.3 gives 1.0. A time that is not finite counts as 0, which keeps NaN out of
// the paths and pens.
double positiveFmod(double value, double period) {
  if (!std::isfinite(value)) return 0;
  const double r = std::fmod(value, period);
  return r < 0 ? r + period : r;
}

QRectF centredAt(QPointF centre, double w, double h) { return {centre.x() - w / 2, centre.y() - h / 2, w, h}; }

}  // namespace

// ---- geometry ----

FlowGeometry::FlowGeometry(const QRectF& r) {
  // In a 100 × 50 rectangle at the origin this gives start (6, 32), control1 (38, -15), control2
  // (62, 57.5) and end (92, 25). The controls lie above and below the rectangle on purpose: a
  // Bézier is only pulled towards them, so the curve itself stays inside.
  const double w = r.width(), h = r.height(), midY = r.center().y();
  start = {r.left() + 6, midY + 0.14 * h};
  end = {r.right() - 8, midY};
  control1 = {r.left() + 0.38 * w, r.top() - 0.3 * h};
  control2 = {r.left() + 0.62 * w, r.bottom() + 0.15 * h};
}

QPainterPath FlowCurve::path(const QRectF& rect) const {
  const FlowGeometry g(rect);
  QPainterPath path(g.start);
  path.cubicTo(g.control1, g.control2, g.end);
  return path;
}

QPainterPath FlowHead::path(const QRectF& rect) const {
  const FlowGeometry g(rect);
  // A cubic arrives at its end along the line from its second control, so that line gives the
  // tangent. Adding π turns it round, to point from the tip back along the curve.
  const double back = std::atan2(g.end.y() - g.control2.y(), g.end.x() - g.control2.x()) + std::numbers::pi;
  QPainterPath path;
  for (const double side : {-kHeadSpread, kHeadSpread}) {
    // Each barb is a subpath of its own that starts at the tip, so both meet exactly at the
    // curve's end.
    path.moveTo(g.end);
    path.lineTo(g.end + kHeadLength * QPointF(std::cos(back + side), std::sin(back + side)));
  }
  return path;
}

QPainterPath ScreenLines::path(const QRectF& rect) const {
  // HeroTv trims this path from 0 up to its progress, so the order of these calls is the order in
  // which the picture gets drawn: the frame, the text lines, then the caption.
  Pen pen(rect, 5);
  pen.box(0.04, 0.08, 0.48, 0.58, 0.1);
  pen.line(0.62, 0.2, 0.95, 0.2);
  pen.line(0.62, 0.45, 0.86, 0.45);
  pen.line(0.62, 0.7, 0.92, 0.7);
  pen.line(0.08, 0.92, 0.55, 0.92);
  return pen.path;
}

// ---- FlowLink ----

FlowLink::FlowLink(CastStage stage, double height, double below, QWidget* parent)
    : QWidget(parent),
      stage_(stage),
      height_(height),
      ticker_([this] { return ready_.running(); }, [this] { update(); }),
      timeline_(this, stage == CastStage::connecting || stage == CastStage::live) {
  // The extra room below also lifts the drawing, because the row centres the whole widget. In the
  // large size 50 + 34 = 84, so the middle of the drawing is at 25 while the widget's is at 42:
  // the link sits 17 points above the row's middle.
  setFixedHeight(static_cast<int>(std::ceil(height + below)));
  // Takes the width that the two fixed columns leave over.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  markDecorative(this);
}

void FlowLink::setStage(CastStage stage) {
  // Without this, repeating the current stage would draw the ready curve again from nothing.
  if (stage == stage_) return;
  stage_ = stage;
  // Only these two stages loop with time. The ready curve runs on ticker_ instead, and the other
  // stages stand still.
  timeline_.setActive(stage == CastStage::connecting || stage == CastStage::live);
  // Before the first show, showEvent is the one to start the effect, so it is not spent while
  // nobody can see it.
  if (shown_) enter();
  update();
}

void FlowLink::enter() {
  // Each entry into ready draws the curve once more from nothing.
  if (stage_ != CastStage::ready) return;
  // animate starts from the value shown now, which is 1 after an earlier entry. A fresh Transition
  // puts it back to 0, so the curve grows again.
  ready_ = Transition(0);
  ready_.animate(1, reduceMotion() ? 0 : kReadyDuration);
  // The ticker repaints before it asks whether to go on, so the finished state is painted too.
  // With Reduce Motion the duration is 0 and a single tick is all that follows.
  ticker_.kick();
}

void FlowLink::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // shown_ is never cleared, so hiding the widget and showing it again does not replay the effect.
  if (shown_) return;
  shown_ = true;
  enter();
}

void FlowLink::paint(QPainter& painter, const QRectF& rect, CastStage stage, double t, double readyProgress,
                     bool still) {
  // Everything that varies comes in through the arguments and no widget state is read, so a given
  // moment can be drawn onto any painter. The caller's pen, brush and hints are put back at the
  // end.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::NoBrush);
  const QPainterPath curve = FlowCurve{}.path(rect);
  switch (stage) {
    case CastStage::searching:
      painter.strokePath(curve, dottedPen(Ink::faint().resolved()));
      break;
    case CastStage::ready: {
      const QColor ink = Ink::line().resolved();
      // The dots are measured from the start of the path, so those already drawn keep their places
      // while the curve grows. The head belongs to the far end and waits until the curve has
      // reached it.
      painter.strokePath(trimmedPath(curve, 0, readyProgress), dottedPen(ink));
      if (readyProgress >= 1) painter.strokePath(FlowHead{}.path(rect), solidPen(ink));
      break;
    }
    case CastStage::connecting: {
      painter.strokePath(curve, dottedPen(Ink::faint().resolved()));
      // The accent line grows over the dotted one and starts again each period: at t = 3.0 the
      // remainder is 0.4, so about 0.31 of the curve is covered. When still, the whole curve is
      // covered.
      const double p = still ? 1 : positiveFmod(t, kConnectPeriod) / kConnectPeriod;
      painter.strokePath(trimmedPath(curve, 0, p), solidPen(Ink::accent().resolved()));
      break;
    }
    case CastStage::live: {
      const QColor accent = Ink::accent().resolved();
      QPen dashes = linePen(accent, 3, Qt::MiterJoin);
      dashes.setDashPattern({10 / 3.0, 10 / 3.0});
      // A negative offset moves the dashes towards the TV. At t = 0.5 they have moved 15 points,
      // which is 5 pen widths. Wrapping at 20, one whole dash and gap, makes the jump back
      // invisible and keeps the offset small although t counts seconds since 2001.
      dashes.setDashOffset(-positiveFmod(kDashSpeed * t, kDashRepeat) / 3);
      painter.strokePath(curve, dashes);
      painter.strokePath(FlowHead{}.path(rect), solidPen(accent));
      break;
    }
    case CastStage::failed: {
      const QPen broken = solidPen(Ink::soft().resolved());
      // Leaves out the curve between 0.38 and 0.62, the gap where the cross goes.
      painter.strokePath(trimmedPath(curve, 0, 0.38), broken);
      painter.strokePath(trimmedPath(curve, 0.62, 1), broken);
      DoodleIcon::paint(painter, rect, Doodle::cross, 16, Ink::signal().resolved(), 2.4, 1, 0);
      break;
    }
  }
  painter.restore();
}

void FlowLink::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Uses height_ and not height(), so the room added below stays empty.
  paint(painter, QRectF(0, 0, width(), height_), stage_, timeline_.time(), ready_.value(), reduceMotion());
}

// ---- HeroTv ----

HeroTv::HeroTv(CastStage stage, bool compact, QWidget* parent)
    : QWidget(parent),
      stage_(stage),
      compact_(compact),
      ticker_([this] { return screen_.running(); }, [this] { update(overlayFrame().toAlignedRect().adjusted(-2, -2, 2, 2)); }),
      boil_(this, stage == CastStage::live, 0),
      timeline_(this, stage == CastStage::searching || stage == CastStage::connecting) {
  const CastHero::Sizes sizes = CastHero::sizes(compact);
  // The widget is as wide as the column, not the icon, because the searching waves stand beside
  // the TV. This must come before overlayFrame(), which centres the TV on width().
  setFixedSize(static_cast<int>(sizes.column), static_cast<int>(std::ceil(sizes.icon)));
  // Repaints for the looping stages can keep to the overlay. The 2 extra pixels on each side take
  // in strokes that reach past its rectangle.
  timeline_.setArea(overlayFrame().toAlignedRect().adjusted(-2, -2, 2, 2));
  markDecorative(this);
}

QSize HeroTv::sizeHint() const { return size(); }

QRectF HeroTv::tvFrame() const {
  const double s = CastHero::sizes(compact_).icon;
  return {width() / 2.0 - s / 2, 0, s, s};
}

// All positions are fractions of the icon's side s. For s = 60 in the 170-wide column the TV spans
// x from 55 to 115, while the searching overlay spans 110.8 to 136, partly beyond its right edge.
// The ready stage has no overlay and yields an empty rectangle.
QRectF HeroTv::overlayFrame() const {
  const double s = CastHero::sizes(compact_).icon;
  const QPointF centre = tvFrame().center();
  switch (stage_) {
    case CastStage::searching:
      return centredAt(centre + QPointF(0.64 * s, -0.2 * s), 0.42 * s, 0.42 * s);
    case CastStage::ready:
      return {};
    case CastStage::connecting:
      return centredAt(centre + QPointF(0, 0.01 * s), 0.3 * s, 0.3 * s);
    case CastStage::live:
      return centredAt(centre + QPointF(0, 0.01 * s), 0.6 * s, 0.4 * s);
    case CastStage::failed:
      return centredAt(centre + QPointF(0, 0.01 * s), 0.34 * s, 0.34 * s);
  }
  return {};
}

void HeroTv::setStage(CastStage stage) {
  if (stage == stage_) return;
  stage_ = stage;
  boil_.setActive(stage == CastStage::live);
  // overlayFrame() reads stage_, so the area has to be set after stage_ changes. It is set before
  // the timeline is switched on, so that it does not tick with the old stage's area.
  timeline_.setArea(overlayFrame().toAlignedRect().adjusted(-2, -2, 2, 2));
  timeline_.setActive(stage == CastStage::searching || stage == CastStage::connecting);
  if (shown_) enter();
  // Repaints the whole widget: the old overlay may lie outside the new one, and the TV's own
  // colour differs while searching.
  update();
}

void HeroTv::enter() {
  // Each entry into live draws the screen picture once more.
  if (stage_ != CastStage::live) return;
  // Starts from 0 again for the same reason as the link's ready curve.
  screen_ = Transition(0);
  screen_.animate(1, reduceMotion() ? 0 : kScreenDuration);
  ticker_.kick();
}

void HeroTv::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  enter();
}

void HeroTv::paintEvent(QPaintEvent*) {
  const CastHero::Sizes sizes = CastHero::sizes(compact_);
  const double s = sizes.icon;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  DoodleIcon::paint(painter, tvFrame(), Doodle::tv, s,
                    (stage_ == CastStage::searching ? Ink::soft() : Ink::line()).resolved(), sizes.weight, 1,
                    boil_.seed());
  const QRectF overlay = overlayFrame();
  const bool still = reduceMotion();
  switch (stage_) {
    case CastStage::searching: {
      // One cycle draws the waves and then fades them. They are complete at x ≈ 0.71, and the
      // opacity stays 1 up to 0.7 and then falls evenly to 0 at the end. At x = 0.35 the reach is
      // 0.49 at full opacity; at x = 0.85 the waves are whole at opacity 0.5.
      const double x = positiveFmod(timeline_.time(), kWavePeriod) / kWavePeriod;
      const double reach = still ? 1 : std::min(1.4 * x, 1.0);
      const double opacity = still ? 1 : 1 - std::max(0.0, x - 0.7) / 0.3;
      QPen pen = linePen(Ink::soft().resolved(), 2, Qt::MiterJoin);
      painter.setOpacity(opacity);
      painter.strokePath(trimmedPath(DoodleShape{Doodle::waves, 3}.path(overlay), 0, reach), pen);
      painter.setOpacity(1);
      break;
    }
    case CastStage::ready:
      break;
    case CastStage::connecting:
      ScribbleSpinner::paint(painter, overlay, 0.3 * s, Ink::accent().resolved(), timeline_.time());
      break;
    case CastStage::live:
      painter.strokePath(trimmedPath(ScreenLines{}.path(overlay), 0, screen_.value()),
                         linePen(Ink::accent().resolved(), 2, Qt::RoundJoin));
      break;
    case CastStage::failed:
      DoodleIcon::paint(painter, overlay, Doodle::warning, 0.34 * s, Ink::signal().resolved(), 2.2, 1, 0);
      break;
  }
}

// ---- OneLineText ----

OneLineText::OneLineText(const QString& text, const QFont& font, InkColor color, QWidget* parent)
    : QWidget(parent), text_(text), color_(std::move(color)) {
  setFont(font);
  // With the width ignored, a long TV name cannot widen its column; it is elided when painted.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

QSize OneLineText::sizeHint() const {
  // Rounded up, so a widget of exactly this size does not have to elide its text.
  const QFontMetricsF fm(font());
  return {static_cast<int>(std::ceil(fm.horizontalAdvance(text_))), static_cast<int>(std::ceil(fm.height()))};
}

void OneLineText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

QSize OneLineText::minimumSizeHint() const { return {0, sizeHint().height()}; }

void OneLineText::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(color_.resolved());
  // Elides only what is drawn. text() still returns the whole string, which tvDetailShown() relies
  // on.
  painter.drawText(rect(), Qt::AlignCenter, QFontMetricsF(font()).elidedText(text_, Qt::ElideRight, width()));
}

// ---- CastHero ----

CastHero::Sizes CastHero::sizes(bool compact) {
  // The values follow the order of the fields in Sizes. The last one says whether there is a third
  // line under each title; the compact size has none.
  if (compact) return {104, 1, 42, 2.0, 13 * 0.86, 30, 16, false};
  return {170, 3, 60, 2.4, 17 * 0.86, 50, 34, true};
}

CastHero::CastHero(Stage stage, const QString& tvName, const QString& tvDetail, const QString& sourceName,
                   bool compact, QWidget* parent)
    : QWidget(parent),
      stage_(stage),
      tvName_(tvName),
      tvDetail_(tvDetail),
      sourceName_(sourceName),
      compact_(compact),
      sizes_(sizes(compact)),
      shakeTicker_([this] { return kitClock().monotonicSeconds() - shakeStart_ < kShakeDuration; },
                   [this] { placeTv(); }) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  OneLineText* macTitle = nullptr;
  auto* laptop = new DoodleIcon(Doodle::laptop, sizes_.icon, Ink::line(), sizes_.weight, 1, false);
  // The laptop's title never changes, so the pointer that column() hands back is not kept.
  QWidget* mac = column(QString::fromStdString(L("Ce Mac")), laptop, macTitle);
  if (sizes_.thirdLine) {
    macDetail_ = new OneLineText(sourceName, kitFont(11, QFont::Normal), Ink::soft());
    // The cast holds because column() always gives its box a QVBoxLayout. In the compact size
    // macDetail_ stays null, which setTexts checks for.
    static_cast<QVBoxLayout*>(mac->layout())->addWidget(macDetail_);
  }
  row->addWidget(mac, 0, Qt::AlignVCenter);

  link_ = new FlowLink(stage, sizes_.linkHeight, sizes_.linkBelow);
  row->addWidget(link_, 1, Qt::AlignVCenter);

  // The TV column lives in a holder of its size so the shake can move it
  // without the layout putting it back.
  tvHolder_ = new QWidget;
  tvHolder_->setFixedWidth(static_cast<int>(sizes_.column));
  tv_ = new HeroTv(stage, compact);
  tvColumn_ = column(tvName, tv_, tvTitle_);
  tvColumn_->setParent(tvHolder_);
  // Needs the holder, the column and its title in place. It also runs in the compact size, because
  // it is what gives the column and the holder their height.
  rebuildTvThird();
  row->addWidget(tvHolder_, 0, Qt::AlignVCenter);

  describe();
  // One element for assistive technology: its parts are not read out.
  for (QWidget* child : findChildren<QWidget*>()) markDecorative(child);
}

void CastHero::describe() {
  setAccessibleName(QString::fromStdString(L("Ton Mac vers ", tvName_.toStdString(), ". ", tvDetail_.toStdString())));
}

void CastHero::setTexts(const QString& tvName, const QString& tvDetail, const QString& sourceName) {
  if (tvName == tvName_ && tvDetail == tvDetail_ && sourceName == sourceName_) return;
  const bool nameChanged = tvName != tvName_;
  tvName_ = tvName;
  tvDetail_ = tvDetail;
  sourceName_ = sourceName;
  tvTitle_->setText(tvName);
  if (macDetail_) macDetail_->setText(sourceName);
  // The third widget may be the stamp, or null in the compact size; the cast then gives null. The
  // new detail is kept in tvDetail_ and used when a text line is next built.
  if (auto* detail = dynamic_cast<OneLineText*>(tvThird_)) detail->setText(tvDetail);
  // The stamp depends on the name (none for a TV named like this computer).
  if (nameChanged) rebuildTvThird();
  describe();
}

// Returns a box with no parent, which the caller must place. Adding the icon and the title to the
// layout makes them children of that box, and titleText receives the title.
QWidget* CastHero::column(const QString& title, QWidget* icon, OneLineText*& titleText) {
  auto* box = new QWidget;
  box->setFixedWidth(static_cast<int>(sizes_.column));
  auto* stack = new QVBoxLayout(box);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(static_cast<int>(sizes_.spacing));
  stack->addWidget(icon, 0, Qt::AlignHCenter);
  titleText = new OneLineText(title, kitFont(sizes_.title, QFont::Medium, true), Ink::line());
  stack->addWidget(titleText);
  return box;
}

void CastHero::rebuildTvThird() {
  auto* stack = static_cast<QVBoxLayout*>(tvColumn_->layout());
  if (sizes_.thirdLine) {
    // The stamp gives way to the detail for a TV named like this computer.
    const bool wantStamp = stage_ == Stage::live && tvName_ != QString::fromStdString(L("Ce Mac"));
    // Replaces the widget only when there is none yet or the other kind is needed. Going from live
    // to failed swaps the stamp for the text; going from searching to ready keeps the line as it
    // is.
    if (!tvThird_ || wantStamp != (stamp_ != nullptr)) {
      delete tvThird_;
      // While a stamp is shown, stamp_ and tvThird_ are the same widget, so it must not outlive
      // the delete.
      stamp_ = nullptr;
      if (wantStamp) {
        stamp_ = new LiveStamp(QString::fromStdString(L("en direct")));
        tvThird_ = stamp_;
        stack->addWidget(stamp_, 0, Qt::AlignHCenter);
      } else {
        tvThird_ = new OneLineText(tvDetail_, kitFont(11, QFont::Normal), Ink::soft());
        stack->addWidget(tvThird_);
      }
      // The constructor marks its children only once, so a widget built later has to be marked
      // here.
      markDecorative(tvThird_);
      // A child added to a visible parent starts hidden, and a layout leaves hidden widgets out of
      // its size. It must be shown before the height is measured below.
      tvThird_->show();
    }
  }
  stack->activate();
  const int height = stack->sizeHint().height();
  // The holder has no layout, so nothing else would size the column. The holder then takes the
  // same height, which lets the row centre it.
  tvColumn_->resize(static_cast<int>(sizes_.column), height);
  tvHolder_->setFixedHeight(height);
  placeTv();
}

void CastHero::setStage(Stage stage) {
  if (stage == stage_) return;
  stage_ = stage;
  link_->setStage(stage);
  tv_->setStage(stage);
  // Reads stage_ to choose between the stamp and the text, so it must follow the assignment above.
  rebuildTvThird();
  // Only a change into failed gets here. A hero that is created as failed does not shake.
  if (stage == Stage::failed) {
    shakes_ += 1;
    shakeStart_ = kitClock().monotonicSeconds();
    shakeTicker_.kick();
  }
}

double CastHero::shakeOffset() const {
  if (shakes_ == 0) return 0;
  // Linear over the duration, from one whole value to the next.
  const double progress = std::clamp((kitClock().monotonicSeconds() - shakeStart_) / kShakeDuration, 0.0, 1.0);
  // The offset is a sine that is zero at whole values, so every shake starts and ends at rest,
  // after three full swings between. The first peak of 6 points comes at progress 1/12, about 0.04
  // s in.
  return ShakeEffect{kShakeTravel}.offset(shakes_ - 1 + progress);
}

// Widgets move by whole pixels, so the offset is rounded. The ticker's last call comes after the
// duration and brings the column back to 0.
void CastHero::placeTv() { tvColumn_->move(static_cast<int>(std::lround(shakeOffset())), 0); }

QString CastHero::tvDetailShown() const {
  auto* text = dynamic_cast<OneLineText*>(tvThird_);
  return text ? text->text() : QString();
}

}  // namespace pelorin::kit
