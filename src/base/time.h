#pragma once
// Time types shared by every subsystem. Code that waits takes "now" from its
// queue (MainQueue::now, a task runner's clock) so tests can move time.
#include <chrono>

namespace pelorin::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Seconds as a double, the unit of application code.
inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline Duration fromSeconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

}  // namespace pelorin::base
