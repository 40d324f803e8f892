#pragma once
// Usage statistics as the session model and the windows report them: a
// signal by type name with a small payload (texts, Booleans, numbers) and an
// optional value. What happens to it is the service's business.
#include <json/value.h>

#include <optional>
#include <string>

#include "base/task.h"

namespace pelorin::model {

class Telemetry {
 public:
  virtual ~Telemetry() = default;

  // Main thread. Never fails.
  virtual void signal(const std::string& type, const Json::Value& payload, std::optional<double> value) = 0;
  // Main thread. Sends what is waiting now; never fails. The quit path awaits
  // it for a short while.
  virtual base::Task<void> flush() = 0;
};

}  // namespace pelorin::model
