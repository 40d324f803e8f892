#pragma once
// Bookkeeping of automatic resumes after an interruption.
#include <cstdint>
#include <optional>

#include "cast/cast_failure_disposition.h"
#include "model/cast_session_request.h"

namespace pelorin {

struct ReconnectionState {
  // Automatic resumes are allowed: the "autoReconnect" setting.
  bool enabled = false;
  // The request of the current or last session, kept for resuming.
  std::optional<CastSessionRequest> request;
  // A resume of `request` is pending.
  bool waiting = false;
  // Between the system's will-sleep and did-wake.
  bool asleep = false;
  // Resume attempts since the last session that showed its first picture (0…5).
  std::int64_t attempts = 0;
  // A session of the kept request showed its first picture since the user started it.
  bool established = false;
  // Changes whenever a pending attempt must no longer run.
  std::uint64_t revision = 0;

  // Forgets the request and any pending attempt; `enabled` and `asleep` stay.
  void clear() {
    ++revision;
    request.reset();
    waiting = false;
    attempts = 0;
    established = false;
  }

  // A session was interrupted: a Cast request is kept and waits for its
  // resume when `disposition` is retry and resumes are allowed; anything else
  // clears the state. Either way a pending attempt no longer runs.
  void interrupt(CastFailureDisposition disposition);

  // The wait before the next attempt (2, 4, 8, 15, then 30 s for ever), in
  // seconds, counting the attempt; nothing when no resume is due.
  std::optional<double> nextDelay();
};

}  // namespace pelorin
