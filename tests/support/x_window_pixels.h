#pragma once
// A window's own pixels, read by its id whatever lies over it: the window is
// redirected off the screen (the Composite extension, automatic mode) for
// the read, so the server keeps all of its contents. An X server behind a
// compositor (XWayland) refuses a plain read (xwd) of a window that another
// window covers; a plain read of a window in front stays the way to show
// that it is in front.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/xwd.h"

namespace pelorin::testing {

struct WindowPixels {
  int columns = 0, rows = 0;
  std::vector<Rgb> rgb;  // row by row
  // As an Xwd reads.
  int width() const { return columns; }
  int height() const { return rows; }
  Rgb at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * columns + x]; }
};

// Nothing, with the reason in `whyNot`, when the server lacks the extension
// or refuses the window. The display's XAUTHORITY is read from the
// environment.
std::optional<WindowPixels> readRedirectedWindow(const std::string& display, std::uint32_t window, std::string& whyNot);

}  // namespace pelorin::testing
