#pragma once
// Springs and redraw timelines on the kit clock.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "ui/kit/clock.h"

namespace pelorin::kit {

// A unit mass on a spring: response r and damping fraction ζ give the
// stiffness (2π / r)² and the damping 4π ζ / r. A new target keeps the
// value and velocity of that moment, so interrupted motion stays smooth.
class Spring {
 public:
  Spring(double response, double dampingFraction, double value = 0);

  // Under Reduce Motion callers jump instead (`animated` false).
  void animate(double target, bool animated = true);
  double value() const;
  double velocity() const;
  double target() const { return to_; }
  bool running() const;

  // Value and velocity `elapsed` seconds after a start at displacement x0
  // from the target with velocity v0 (pure; used by value()).
  static void step(double response, double dampingFraction, double x0, double v0, double elapsed,
                   double& x, double& v);

 private:
  double response_;
  double damping_;
  double to_;
  double x0_ = 0;  // displacement from the target at start_
  double v0_ = 0;
  double start_ = 0;
};

// Repaints its host at most 30 times a second while the host is shown and
// motion is allowed; time() is the wall time in seconds since 2001-01-01,
// standing still at its last value while paused.
class Timeline : public QObject {
 public:
  static constexpr double kInterval = 1.0 / 30;

  // `area` (host coordinates) is what each tick repaints; the whole host
  // when it is empty.
  explicit Timeline(QWidget* host, bool active = true);

  // Ticks run only while active (the drawing that needs them is shown).
  void setActive(bool active);
  void setArea(const QRect& area) { area_ = area; }
  double time() const;
  bool ticking() const { return timer_.pending(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void reschedule();

  QPointer<QWidget> host_;
  bool active_;
  QRect area_;
  mutable double frozen_;
  KitTimer timer_;
};

}  // namespace pelorin::kit
