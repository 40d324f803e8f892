#pragma once
// The streaming clock: a signed 64-bit count of microseconds. Everything in
// the streaming layer reads "now" through an injected function so tests can
// move time.
#include <chrono>
#include <cstdint>

namespace pelo::streaming {

struct Clock {
  using rep = std::int64_t;
  using period = std::micro;
  using duration = std::chrono::microseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;
  static time_point now();
};

using ClockNowFunctionPtr = Clock::time_point (*)();

}  // namespace pelo::streaming
