#pragma once
// What the display server tells about one display's modes. Sizes in points
// (width, height) and pixels; a HiDPI mode has twice as many pixels as points.
#include <cstdint>
#include <optional>
#include <vector>

namespace pelorin::platform {

struct DisplayMode {
  // The server's own handle of the mode, handed back to switch to it.
  std::uint64_t id = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t pixelWidth = 0;
  std::int64_t pixelHeight = 0;
  double refreshRate = 0;

  bool operator==(const DisplayMode&) const = default;
};

class DisplayModes {
 public:
  virtual ~DisplayModes() = default;
  // Every mode of the display, low-resolution duplicates of HiDPI modes
  // included, in the server's order; nothing when the list cannot be read.
  virtual std::optional<std::vector<DisplayMode>> allModes(std::uint32_t displayID) const = 0;
  // Nothing when the display is gone or its mode cannot be read.
  virtual std::optional<DisplayMode> currentMode(std::uint32_t displayID) const = 0;
};

}  // namespace pelorin::platform
