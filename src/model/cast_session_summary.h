#pragma once
// The running aggregate of one Cast session's one-second sender statistics,
// sent with the end-of-session statistics event.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "sender/sender_telemetry.h"

namespace pelorin {

struct CastSessionSummary {
  base::TimePoint started;
  std::optional<base::TimePoint> firstFrame;
  std::int64_t samples = 0;
  double framesPerSecond = 0;
  double megabitsPerSecond = 0;
  double playoutDelay = 0;
  double roundTrip = 0;
  std::int64_t lateFrames = 0;
  std::int64_t keyframeRequests = 0;
  std::int64_t negotiatedFrameRate = 0;

  explicit CastSessionSummary(base::TimePoint started) : started(started) {}

  void add(const SenderTelemetry& sample);
  // The ten members of "Cast.ended", as of `now`.
  Json::Value payload(const std::string& reason, base::TimePoint now) const;
};

}  // namespace pelorin
