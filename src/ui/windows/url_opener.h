#pragma once
// Hands an address to the desktop (the mail program for mailto:, the
// browser for https:). Tests give their own to see what would open.
#include <string>

namespace pelorin::windows {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // False when the desktop has nothing to open it with.
  virtual bool open(const std::string& url) = 0;
};

// The desktop's own handler (QDesktopServices).
class DesktopUrlOpener final : public UrlOpener {
 public:
  bool open(const std::string& url) override;
};

}  // namespace pelorin::windows
