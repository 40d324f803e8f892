#pragma once
// Eased transitions of one value on the kit clock, and the ticks that
// repaint a widget while one runs.
#include <functional>

#include "ui/kit/clock.h"

namespace pelorin::kit {

// The ease-out curve: the cubic Bézier (0, 0), (0, 0), (0.58, 1), (1, 1),
// as a function of the time fraction (clamped to [0, 1]).
double easeOut(double fraction);

// A value moving to a target with the ease-out curve. A new target starts
// from the value shown at that moment.
class Transition {
 public:
  explicit Transition(double value = 0) : from_(value), to_(value) {}

  // duration ≤ 0 (or not finite) jumps at once.
  void animate(double target, double duration);
  double value() const;
  double target() const { return to_; }
  bool running() const;

 private:
  double from_;
  double to_;
  double start_ = 0;
  double duration_ = 0;
};

// Calls `repaint` about 60 times a second while `running` says so.
class FrameTicker {
 public:
  FrameTicker(std::function<bool()> running, std::function<void()> repaint)
      : running_(std::move(running)), repaint_(std::move(repaint)) {}

  // Call after starting an animation; harmless when already ticking.
  void kick();
  void stop() { timer_.cancel(); }

 private:
  void tick();

  std::function<bool()> running_;
  std::function<void()> repaint_;
  KitTimer timer_;
};

}  // namespace pelorin::kit
