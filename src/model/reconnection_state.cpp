/*
 * Decides after an interruption whether a resume stays pending, and hands out the growing wait
 * before each attempt.
 */
#include "model/reconnection_state.h"

#include <algorithm>
#include <array>

namespace pelorin {

void ReconnectionState::interrupt(CastFailureDisposition disposition) {
  ++revision;
  if (disposition == CastFailureDisposition::retry && enabled && request && !request->isAirPlay) {
    waiting = true;
    return;
  }
  clear();
}

std::optional<double> ReconnectionState::nextDelay() {
  static constexpr std::array<double, 5> kDelays{2, 4, 8, 15, 30};
  if (!enabled || !waiting || !request || asleep) return std::nullopt;
  // The count stops at 5 and the index at 4: attempts 0 waits 2 s, 4 and later 30 s.
  const double delay = kDelays[static_cast<std::size_t>(std::clamp<std::int64_t>(attempts, 0, 4))];
  attempts = std::min<std::int64_t>(attempts + 1, 5);
  return delay;
}

}  // namespace pelorin
