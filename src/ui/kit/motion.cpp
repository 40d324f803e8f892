/*
 * Computes spring motion from the clock and drives repeated repaints of a widget. A spring stores
 * only its target and the displacement, velocity and time of its last start; position and speed
 * are worked out from these at each query, so no stepping is needed and dropped frames do no harm.
 * The timeline keeps one pending tick that repaints the host and arms the next, as long as the
 * host is visible, the timeline is active and motion is allowed.
 */
#include "ui/kit/motion.h"

#include <QEvent>
#include <cmath>
#include <numbers>

#include "ui/kit/appearance.h"

namespace pelorin::kit {
namespace {

// Settled once both the offset and the speed are this small (in the value's
// units, which are points or fractions here).
constexpr double kRestDistance = 1e-3;

}  // namespace

// A response that is not positive and finite becomes 0.2, since step() divides by it.
Spring::Spring(double response, double dampingFraction, double value)
    : response_(response > 0 && std::isfinite(response) ? response : 0.2),
      damping_(std::isfinite(dampingFraction) ? std::max(0.0, dampingFraction) : 1),
      to_(value) {}

void Spring::step(double response, double dampingFraction, double x0, double v0, double t, double& x,
                  double& v) {
  const double w0 = 2 * std::numbers::pi / response;
  const double z = dampingFraction;
  // The general formula divides by wd, which is 0 at a damping of 1, so that case needs its own
  // branch.
  if (z < 1) {
    const double wd = w0 * std::sqrt(1 - z * z);
    const double decay = std::exp(-z * w0 * t);
    const double a = x0, b = (v0 + z * w0 * x0) / wd;
    const double c = std::cos(wd * t), s = std::sin(wd * t);
    x = decay * (a * c + b * s);
    v = decay * ((b * wd - z * w0 * a) * c - (a * wd + z * w0 * b) * s);
  } else {
    // Critical damping; heavier damping is treated as critical (none here).
    const double decay = std::exp(-w0 * t);
    // b makes the velocity at t = 0 equal v0. With response 0.5, x0 = -1 and v0 = 0, x is about
    // -0.014 after half a second.
    const double b = v0 + w0 * x0;
    x = (x0 + b * t) * decay;
    v = (b - w0 * (x0 + b * t)) * decay;
  }
}

void Spring::animate(double target, bool animated) {
  if (!animated) {
    to_ = target;
    // Zero displacement and velocity make running() false, so value() returns the target at once.
    x0_ = v0_ = 0;
    return;
  }
  // Both are read before any field changes, because they are computed from the old target and
  // start.
  const double now = value(), speed = velocity();
  to_ = target;
  x0_ = now - target;
  v0_ = speed;
  start_ = kitClock().monotonicSeconds();
}

double Spring::value() const {
  if (!running()) return to_;
  double x, v;
  step(response_, damping_, x0_, v0_, kitClock().monotonicSeconds() - start_, x, v);
  return to_ + x;
}

double Spring::velocity() const {
  if (!running()) return 0;
  double x, v;
  step(response_, damping_, x0_, v0_, kitClock().monotonicSeconds() - start_, x, v);
  return v;
}

bool Spring::running() const {
  // Distance alone is not enough: a bouncing spring passes its target at full speed. Speeds above
  // 0.1 per second count as running.
  if (x0_ == 0 && v0_ == 0) return false;
  double x, v;
  step(response_, damping_, x0_, v0_, kitClock().monotonicSeconds() - start_, x, v);
  // The velocity is in value per second; a hundredth of a second of it.
  return std::abs(x) > kRestDistance || std::abs(v) * 0.01 > kRestDistance;
}

Timeline::Timeline(QWidget* host, bool active)
    : QObject(host), host_(host), active_(active), frozen_(kitClock().referenceSeconds()) {
  host->installEventFilter(this);
  connect(&appearanceNotice(), &AppearanceNotice::changed, this, [this] {
    // Stopping keeps the frame in view; resuming continues from the clock.
    if (!reduceMotion()) frozen_ = kitClock().referenceSeconds();
    reschedule();
  });
  reschedule();
}

void Timeline::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  reschedule();
}

// Remembers each value handed out, so Reduce Motion holds the last one drawn. While merely
// inactive or hidden, a call still reads the clock.
double Timeline::time() const {
  if (reduceMotion()) return frozen_;
  frozen_ = kitClock().referenceSeconds();
  return frozen_;
}

void Timeline::reschedule() {
  if (!active_ || reduceMotion() || !host_ || !host_->isVisible()) {
    timer_.cancel();
    return;
  }
  // Keeps the pending tick, so repeated calls neither add a second one nor delay it.
  if (timer_.pending()) return;
  timer_.start(kInterval, [this] {
    if (host_) area_.isEmpty() ? host_->update() : host_->update(area_);
    reschedule();
  });
}

bool Timeline::eventFilter(QObject* watched, QEvent* event) {
  if (watched == host_ && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) reschedule();
  return QObject::eventFilter(watched, event);
}

}  // namespace pelorin::kit
