/*
 * Shows doodles as widgets, either with a line that shimmers through a few seeds or with one that
 * draws itself in and out. BoilingSeed derives its seed from the shared kit clock, repaints its
 * host at each change of phase and hands new seeds to an optional callback. DoodleIcon reads that
 * seed when it paints. DrawnDoodle keeps seed 0 and animates how much of the path is visible,
 * painting through DoodleIcon's static paint().
 */
#include "ui/kit/doodle_views.h"

#include <QEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "ui/kit/appearance.h"
#include "ui/kit/decorative.h"
#include "ui/kit/scribble.h"
#include "ui/kit/trim.h"

namespace pelorin::kit {
namespace {

constexpr double kBoilRate = 7;  // seed changes per second
constexpr std::int64_t kBoilStep = 17;

QSize squareHint(double size) {
  // Rounds up so the drawing fits: 24.2 gives a side of 25. Zero, negative and non-finite sizes
  // give 0.
  const int side = std::isfinite(size) && size > 0 ? static_cast<int>(std::ceil(size)) : 0;
  return {side, side};
}

}  // namespace

BoilingSeed::BoilingSeed(QWidget* host, bool active, std::int64_t base, Content content)
    : QObject(host), host_(host), active_(active), base_(base), content_(std::move(content)) {
  // The host is usually not yet visible here, so the timer stays off until the filter sees its
  // Show event. The appearance connection also matters for a seed that never boils: it repaints
  // the host, whose colours are resolved while painting.
  host->installEventFilter(this);
  connect(&appearanceNotice(), &AppearanceNotice::changed, this, [this] {
    reschedule();
    refresh();
  });
  reschedule();
  refresh();
}

void BoilingSeed::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  reschedule();
  refresh();
}

void BoilingSeed::setBase(std::int64_t base) {
  if (base == base_) return;
  base_ = base;
  refresh();
}

void BoilingSeed::refresh() {
  if (host_) host_->update();
  const std::int64_t now = seed();
  // The repaint above is unconditional because colours may have changed, but the callback runs
  // just for a new seed. The seed is stored first, so a refresh from inside the callback does not
  // repeat it.
  if (content_ && given_ != now) {
    given_ = now;
    content_(now);
  }
}

// The seed cycles through base, base + 17 and base + 34. At 1.0 s the phase is 7, and 7 mod 3 is
// 1, so base 5 gives 22. At -0.2 s the phase is -1, which wraps to 2 and gives 39.
std::int64_t BoilingSeed::seedAt(std::int64_t base, double referenceSeconds) {
  const double phase = std::trunc(referenceSeconds * kBoilRate);
  if (!std::isfinite(phase)) return base;
  // Only n mod 3 matters: take it from the double, which may exceed any integer.
  std::int64_t n = static_cast<std::int64_t>(std::fmod(phase, 3.0));
  if (n < 0) n += 3;
  return addSeeds(base, n * kBoilStep);
}

bool BoilingSeed::boiling() const { return active_ && !reduceMotion(); }

std::int64_t BoilingSeed::seed() const {
  return boiling() ? seedAt(base_, kitClock().referenceSeconds()) : base_;
}

void BoilingSeed::reschedule() {
  if (!boiling() || !host_ || !host_->isVisible()) {
    timer_.cancel();
    return;
  }
  // Wake at the next change of phase, so every boiling view turns in step.
  const double now = kitClock().referenceSeconds() * kBoilRate;
  // At phase 10.25 this waits 0.75 / 7, about 0.107 s. The extra microsecond below carries the
  // wake past the boundary, where rounding could otherwise still yield the old phase.
  const double delay = (std::floor(now) + 1 - now) / kBoilRate;
  timer_.start(delay + 1e-6, [this] {
    refresh();
    reschedule();
  });
}

bool BoilingSeed::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) reschedule();
  // The event is only observed; the base class lets it travel on to the host.
  return QObject::eventFilter(watched, event);
}

DoodleIcon::DoodleIcon(Doodle kind, double size, InkColor color, std::optional<double> weight, double progress,
                       bool boil, QWidget* parent)
    : QWidget(parent),
      kind_(kind),
      size_(size),
      color_(std::move(color)),
      weight_(weight),
      progress_(progress),
      boil_(this, boil, 0) {
  setFixedSize(squareHint(size));
  markDecorative(this);
}

void DoodleIcon::setKind(Doodle kind) {
  kind_ = kind;
  update();
}

void DoodleIcon::setColor(const InkColor& color) {
  color_ = color;
  update();
}

void DoodleIcon::setWeight(std::optional<double> weight) {
  weight_ = weight;
  update();
}

void DoodleIcon::setProgress(double progress) {
  progress_ = progress;
  update();
}

void DoodleIcon::setBoil(bool boil) { boil_.setActive(boil); }

double DoodleIcon::lineWidth(double size, std::optional<double> weight) {
  // The floor of 1.5 holds for sizes below about 21.4: size 16 gives 1.5 and size 40 gives 2.8. An
  // explicit weight is used as it is, without the floor.
  return weight ? *weight : std::max(1.5, size * 0.07);
}

void DoodleIcon::paint(QPainter& painter, const QRectF& frame, Doodle kind, double size, const QColor& color,
                       std::optional<double> weight, double progress, std::int64_t seed) {
  if (!std::isfinite(size) || !(size > 0)) return;
  // Centred on the frame, since a widget's side is rounded up: size 24.2 in a 25 pixel widget
  // leaves 0.4 on each side.
  const QRectF square(frame.center().x() - size / 2, frame.center().y() - size / 2, size, size);
  const QPainterPath stroke = trimmedPath(path(kind, square, seed), 0, progress);
  if (stroke.isEmpty()) return;
  QPen pen(color, lineWidth(size, weight), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setMiterLimit(5);  // Qt's measure of the usual limit 10; unused with round joins
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(stroke);
  painter.restore();
}

QSize DoodleIcon::sizeHint() const { return squareHint(size_); }

void DoodleIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint(painter, rect(), kind_, size_, color_.resolved(), weight_, progress_, boil_.seed());
}

DrawnDoodle::DrawnDoodle(Doodle kind, double size, InkColor color, std::optional<double> weight, bool visible,
                         double duration, QWidget* parent)
    : QWidget(parent),
      kind_(kind),
      size_(size),
      color_(std::move(color)),
      weight_(weight),
      visible_(visible),
      duration_(duration),
      ticker_([this] { return progress_.running(); }, [this] { update(); }) {
  // The ticker asks for repaints while the progress is running, so paintEvent just samples the
  // current value.
  setFixedSize(squareHint(size));
  markDecorative(this);
}

void DrawnDoodle::setDrawnVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  // Before the first showing, the showing itself reveals the current value.
  if (shown_) reveal(visible);
}

void DrawnDoodle::reveal(bool show) {
  // With reduced motion the duration is 0 and the value jumps. The animation is set before the
  // kick because the ticker's condition reads it, and update() covers a jump that leaves no frames
  // to run.
  const double duration = reduceMotion() ? 0 : (show ? duration_ : kHideDuration);
  progress_.animate(show ? 1 : 0, duration);
  ticker_.kick();
  update();
}

QSize DrawnDoodle::sizeHint() const { return squareHint(size_); }

void DrawnDoodle::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first showing plays the reveal; hiding and showing the widget again does not replay it.
  if (shown_) return;
  shown_ = true;
  reveal(visible_);
}

void DrawnDoodle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The fixed seed keeps the wobble still while the line grows.
  DoodleIcon::paint(painter, rect(), kind_, size_, color_.resolved(), weight_, progress_.value(), 0);
}

}  // namespace pelorin::kit
