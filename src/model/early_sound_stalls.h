#pragma once
// Recognising a TV that takes no sound: unanswered audio in a sample, and
// stalls that come early in a session, counted per TV.
#include <cstdint>
#include <map>
#include <string>

#include "sender/sender_telemetry.h"

namespace pelorin {

// The TV answers video (a round trip is measured) but has acknowledged no
// audio frame for `seconds` or more while audio is sent.
bool soundUnanswered(const SenderTelemetry& sample, double seconds);

struct EarlySoundStalls {
  // Consecutive early stalls, by device id. Lives as long as the model.
  std::map<std::string, std::int64_t> counts;

  // A stall of a TV: a late one starts the count again; the second early one
  // in a row answers true (the TV should change its sound codec).
  bool cut(const std::string& deviceID, bool early);
};

}  // namespace pelorin
