#pragma once
// The live transport text of a Cast session, rewritten at every telemetry
// sample.
#include <string>

#include "sender/adaptive_stream.h"
#include "sender/sender_telemetry.h"

namespace pelorin {

// Transport, mode, sound and receiver lines, in this order. steeringVolume:
// the TV's volume follows this computer's volume keys.
std::string transportText(const SenderTelemetry& sample, const AdaptiveStream& adaptive, bool audioAllowed,
                          bool audioOnTV, bool steeringVolume);

}  // namespace pelorin
