/*
 * Converts between RTP ticks and microseconds in double arithmetic; both directions end in one
 * rounding step that turns NaN into 0 and clamps to int64, which keeps the final cast defined.
 */
#include "sender/native/streaming/rtp_defs.h"

#include <cmath>

namespace pelo::streaming::cast {

std::int64_t RoundSaturated(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // 2^63 is exactly representable; anything at or above it saturates.
  if (rounded >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

Clock::duration RtpTicksToDuration(RtpTimeTicks ticks, int timebase) {
  // 3000 ticks at 90 kHz give 33333 us; converting back yields 2999.97, which rounds to 3000.
  return Clock::duration(RoundSaturated(static_cast<double>(ticks) / timebase * 1e6));
}

RtpTimeTicks DurationToRtpTicks(Clock::duration duration, int timebase) {
  return RoundSaturated(static_cast<double>(duration.count()) / 1e6 * timebase);
}

}  // namespace pelo::streaming::cast
