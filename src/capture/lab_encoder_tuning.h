#pragma once
// Lab build: what the live tuning does to the running encoder. The bit rate
// is set on the compression session, read back and rolled back when refused;
// the key-frame interval becomes a schedule the frame path consults.
#include <cstdint>
#include <optional>

#include "capture/lab_live_tuning.h"
#include "platform/encoder/compression_session.h"

namespace pelorin::capture {

// Periodic forced key frames, kept under the capture's state lock.
struct LabKeyframeSchedule {
  double intervalSeconds = 0;             // 0 or less: none
  std::optional<std::int64_t> lastKeyPTS;  // µs; none until the first key frame

  // Whether a frame stamped `pts` (µs) is due to be a key frame.
  bool due(std::int64_t pts) const;
  // A key frame stamped `pts` (µs) went out or was asked for.
  void keyFrame(std::int64_t pts);
};

namespace LabVTLiveTuning {

// Applies `requested` over `previous` on `session`, on the caller's thread.
LabTuningApplyResult apply(const LabTuningSettings& requested, const LabTuningSettings& previous,
                           encoder::CompressionSession& session);

}  // namespace LabVTLiveTuning

}  // namespace pelorin::capture
