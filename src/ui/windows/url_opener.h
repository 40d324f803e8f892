#pragma once
// Hands an address to the desktop (the mail program for mailto:, the
// browser for https:). Tests give their own to see what would open.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::windows {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the desktop has nothing to open it with.
  virtual bool open(const std::string& url) = 0;
};

// The address of the system's display settings, as the AirPlay card asks
// for them; the desktop opener knows it.
inline constexpr char kDisplaySettingsUrl[] = "x-apple.systempreferences:com.apple.Displays-Settings.extension";

// The desktop's own handler (QDesktopServices). The address of the system's
// display settings starts the desktop's display settings tool instead.
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override;
};

// The first display settings tool of a fixed list that `installed` finds,
// with its fixed arguments (program first); nothing when none is there.
std::optional<std::vector<std::string>> displaySettingsCommand(
    const std::function<bool(const std::string& program)>& installed);

// One opener for the views whose host gives none.
UrlOpener& desktopUrlOpener();

}  // namespace pelorin::windows
