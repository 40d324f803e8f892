#pragma once
// Launch at login as a test scripts it: a status, and failures to answer.
#include <optional>
#include <string>

#include "platform/autostart/autostart.h"

namespace pelorin::autostart {

class SimLaunchAtLogin final : public LaunchAtLogin {
 public:
  Status status() const override {
    ++reads;
    return current;
  }
  std::optional<std::string> registerApp() override {
    ++registrations;
    if (failure) return failure;
    current = statusAfterRegistering;
    return std::nullopt;
  }
  std::optional<std::string> unregisterApp() override {
    ++unregistrations;
    if (failure) return failure;
    current = Status::notRegistered;
    return std::nullopt;
  }

  Status current = Status::notRegistered;
  // What a registration leads to (requiresApproval, to play a desktop that
  // asks first).
  Status statusAfterRegistering = Status::enabled;
  std::optional<std::string> failure;
  mutable int reads = 0;
  int registrations = 0, unregistrations = 0;
};

}  // namespace pelorin::autostart
