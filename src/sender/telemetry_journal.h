#pragma once
// Where a native session's raw telemetry text goes, on the sender thread:
// the performance journal. Both calls must return at once.
#include <string>

namespace pelorin {

class TelemetryJournal {
 public:
  virtual ~TelemetryJournal() = default;
  // Once, when the native session is created.
  virtual void beginSession(bool enabled) = 0;
  // Once a second, on the sender thread, in the order of the samples.
  virtual void record(const std::string& json) = 0;
};

}  // namespace pelorin
