#include "model/cast_session_summary.h"

#include <algorithm>
#include <cmath>

namespace pelorin {
namespace {

// Half away from zero, to `decimals` places.
double rounded(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

}  // namespace

void CastSessionSummary::add(const SenderTelemetry& sample) {
  samples += 1;
  framesPerSecond += sample.acceptedFramesPerSecond;
  megabitsPerSecond += sample.acceptedBitsPerSecond / 1'000'000.0;
  playoutDelay += static_cast<double>(sample.targetPlayoutDelayMilliseconds.value_or(0)) +
                  sample.extraDelayMilliseconds.value_or(0);
  roundTrip += sample.roundTripMilliseconds;
  lateFrames = sample.congestionDrops;
  keyframeRequests = sample.keyframeRequests;
}

Json::Value CastSessionSummary::payload(const std::string& reason, base::TimePoint now) const {
  double minutes = std::max(1.0 / 60.0, base::seconds(now - started) / 60.0);
  double n = samples < 2 ? 1.0 : static_cast<double>(samples);
  Json::Value out(Json::objectValue);
  out["endReason"] = reason;
  out["minutes"] = rounded(minutes, 1);
  out["secondsToFirstImage"] = firstFrame ? Json::Value(rounded(base::seconds(*firstFrame - started), 1)) : Json::Value(-1);
  out["negotiatedFrameRate"] = Json::Int64(negotiatedFrameRate);
  out["averageFramesPerSecond"] = rounded(framesPerSecond / n, 0);
  out["averageMegabitsPerSecond"] = rounded(megabitsPerSecond / n, 1);
  out["averagePlayoutDelayMs"] = rounded(playoutDelay / n, 0);
  out["averageRoundTripMs"] = rounded(roundTrip / n, 0);
  out["lateFramesPerMinute"] = rounded(static_cast<double>(lateFrames) / minutes, 1);
  out["keyframeRequestsPerMinute"] = rounded(static_cast<double>(keyframeRequests) / minutes, 1);
  return out;
}

}  // namespace pelorin
