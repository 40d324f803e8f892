#pragma once
// Bookkeeping of automatic resumes after an interruption.
#include <cstdint>
#include <optional>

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
};

}  // namespace pelorin
