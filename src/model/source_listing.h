#pragma once
// What may be shared: the displays and the on-screen windows, as the
// capture platform lists them. The model reads it through this interface so
// that any listing (the X server's, a test's) can serve.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "displays/geometry.h"

namespace pelorin {

struct ShareableDisplay {
  std::uint32_t displayID = 0;
  std::optional<std::string> uuid;
  Rect frame;
  bool operator==(const ShareableDisplay&) const = default;
};

struct OwningApplication {
  std::int64_t processID = 0;
  std::string name;
  bool operator==(const OwningApplication&) const = default;
};

struct ShareableWindow {
  std::uint32_t windowID = 0;
  std::string title;
  // Nothing when no application owns the window.
  std::optional<OwningApplication> application;
  Rect frame;
  bool operator==(const ShareableWindow&) const = default;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;
};

class SourceListing {
 public:
  // Exactly one of the two is given: the content, or the failure's description.
  using Completion = std::function<void(std::optional<ShareableContent> content, std::string failure)>;

  virtual ~SourceListing() = default;
  // The displays and the on-screen windows, desktop windows left out.
  // Returns at once; the completion runs later on the main queue, once.
  virtual void shareableContent(Completion completion) = 0;
};

}  // namespace pelorin
