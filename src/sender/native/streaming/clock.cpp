/*
 * Reads the steady clock in whole microseconds, so time never runs backwards.
 */
#include "sender/native/streaming/clock.h"

namespace pelo::streaming {

Clock::time_point Clock::now() {
  return time_point(std::chrono::duration_cast<duration>(
      std::chrono::steady_clock::now().time_since_epoch()));
}

}  // namespace pelo::streaming
