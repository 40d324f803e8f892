/*
 * Detects unacknowledged audio in one telemetry sample and keeps a run of early stalls per device.
 */
#include "model/early_sound_stalls.h"

namespace pelorin {

bool soundUnanswered(const SenderTelemetry& sample, double seconds) {
  return sample.audioActive == 1 && sample.audioAcknowledged == 0 && sample.audioFrames.value_or(0) > 0 &&
         sample.audioUnacknowledgedMilliseconds.value_or(0) >= 1000 * seconds && sample.roundTripMilliseconds > 0;
}

bool EarlySoundStalls::cut(const std::string& deviceID, bool early) {
  std::int64_t& count = counts[deviceID];
  if (!early) {
    count = 0;
    return false;
  }
  ++count;
  // Stays true for the third and later ones, until a late stall.
  return count >= 2;
}

}  // namespace pelorin
