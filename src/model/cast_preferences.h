#pragma once
// Per-TV settings kept in the settings store, keyed by device id.
#include <optional>
#include <string>

#include "base/defaults.h"

namespace pelorin {

class CastPreferences {
 public:
  explicit CastPreferences(base::Defaults& defaults) : defaults_(defaults) {}

  // The receiver application that worked last on this TV, when it is still
  // one the channel knows.
  std::optional<std::string> receiverApp(const std::string& deviceId) const;
  // Remembers it; unknown applications and empty device ids are ignored.
  void setReceiverApp(const std::string& appId, const std::string& deviceId);

 private:
  base::Defaults& defaults_;
};

}  // namespace pelorin
