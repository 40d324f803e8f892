#pragma once
// Whether the application opens when the user logs in. The state is always
// read back from where the desktop keeps it, never remembered.
#include <optional>
#include <string>

namespace pelorin::autostart {

enum class Status {
  notRegistered,
  enabled,
  // The desktop wants the user's approval first (never on XDG desktops).
  requiresApproval,
  // This program cannot be found to be registered.
  notFound,
};

class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;

  virtual Status status() const = 0;
  // Nothing on success, else a French description of the failure.
  virtual std::optional<std::string> registerApp() = 0;
  virtual std::optional<std::string> unregisterApp() = 0;
};

}  // namespace pelorin::autostart
