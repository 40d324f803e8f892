#pragma once
// Launch at login on XDG desktops: a desktop entry in the user's autostart
// folder ($XDG_CONFIG_HOME/autostart, ~/.config/autostart when unset) that
// runs this executable.
#include <filesystem>
#include <functional>
#include <string>

#include "platform/autostart/autostart.h"

namespace pelorin::autostart {

class XdgLaunchAtLogin final : public LaunchAtLogin {
 public:
  // `applicationId` names the entry ("<id>.desktop"); `executable` gives the
  // program to run (empty: it cannot be found).
  XdgLaunchAtLogin(std::string applicationId, std::function<std::filesystem::path()> executable);

  Status status() const override;
  std::optional<std::string> registerApp() override;
  std::optional<std::string> unregisterApp() override;

  std::filesystem::path entryPath() const;

  // One Exec argument quoted by the desktop-entry rules, then escaped as a
  // string value: any path reaches the launcher as it is.
  static std::string execArgument(const std::string& argument);

 private:
  const std::string applicationId_;
  const std::function<std::filesystem::path()> executable_;
};

// This process's executable (/proc/self/exe), or empty.
std::filesystem::path ownExecutable();

}  // namespace pelorin::autostart
