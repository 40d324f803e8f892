#include "ui/kit/animation.h"

#include <algorithm>
#include <cmath>

namespace pelorin::kit {
namespace {

constexpr double kFrameInterval = 1.0 / 60;

// One coordinate of the Bézier with end points 0 and 1 and controls c1, c2.
double bezier(double t, double c1, double c2) {
  const double u = 1 - t;
  return 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t;
}

}  // namespace

double easeOut(double fraction) {
  if (!(fraction > 0)) return 0;
  if (fraction >= 1) return 1;
  // x(t) = fraction is increasing in t: bisection finds t, then y(t).
  double low = 0, high = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (low + high) / 2;
    (bezier(mid, 0, 0.58) < fraction ? low : high) = mid;
  }
  return bezier((low + high) / 2, 0, 1);
}

void Transition::animate(double target, double duration) {
  from_ = value();
  to_ = target;
  start_ = kitClock().monotonicSeconds();
  duration_ = std::isfinite(duration) ? std::max(0.0, duration) : 0;
}

double Transition::value() const {
  if (duration_ <= 0) return to_;
  const double fraction = (kitClock().monotonicSeconds() - start_) / duration_;
  return from_ + (to_ - from_) * easeOut(fraction);
}

bool Transition::running() const {
  return duration_ > 0 && kitClock().monotonicSeconds() - start_ < duration_;
}

void FrameTicker::kick() {
  if (!timer_.pending()) timer_.start(kFrameInterval, [this] { tick(); });
}

void FrameTicker::tick() {
  repaint_();
  if (running_()) timer_.start(kFrameInterval, [this] { tick(); });
}

}  // namespace pelorin::kit
