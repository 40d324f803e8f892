#pragma once
// A library clock for tests: time moves only through SetNow/Advance. One
// process-wide instant, so FakeClock::now fits a ClockNowFunctionPtr.
#include <atomic>

#include "sender/native/streaming/clock.h"

namespace pelo::streaming {

class FakeClock {
 public:
  // Far from zero, so "never set" (0) is told apart from any reading.
  static constexpr Clock::time_point kStart{std::chrono::seconds(1000)};

  static Clock::time_point now();
  static void SetNow(Clock::time_point now);
  static void Advance(Clock::duration by);
  // Back to kStart.
  static void Reset() { SetNow(kStart); }
};

}  // namespace pelo::streaming
