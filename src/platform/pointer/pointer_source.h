#pragma once
// The pointer service: where the mouse pointer is and what it looks like.
// Backends: x11/ (its own connection: QueryPointer, XFixes cursor image) and
// sim/ (scripted positions and shapes).
//
// Locations are in the display service's desktop coordinates, as
// DisplayInfo::bounds: points, the main display's top-left corner at (0, 0),
// y growing downwards. On X11 a point is a pixel.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/display/display_server.h"

namespace pelorin::platform {

// Images of this many pixels or more are refused before anything is allocated:
// the image comes from another program.
inline constexpr std::int64_t kMaxPointerPixels = 16'000'000;

struct PointerImage {
  int width = 0, height = 0;   // bitmap pixels
  double pointWidth = 0;       // size in points; the bitmap may hold more
  double pointHeight = 0;      // pixels than points (HiDPI)
  DisplayPoint hotSpot;        // points from the image's top-left corner
  // Premultiplied ARGB (alpha in the top byte), sRGB-coded, row by row from
  // the top, width × height values.
  std::vector<std::uint32_t> pixels;
  // The backend's serial of this pointer image; equal serials mean an equal
  // image. 0 when the backend keeps none.
  std::uint64_t serial = 0;

  // Nothing for an empty or oversized bitmap, or too few pixels.
  static std::optional<PointerImage> make(int width, int height, DisplayPoint hotSpot,
                                          std::vector<std::uint32_t> pixels, std::uint64_t serial = 0);
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // Any thread. Nothing when the location cannot be read.
  virtual std::optional<DisplayPoint> location() = 0;
  // Any thread. Nothing when there is no pointer image or it cannot be read.
  virtual std::optional<PointerImage> image() = 0;
  // Any thread. Moves the pointer to `location`, as the user would; false when
  // the request cannot be made.
  virtual bool warp(DisplayPoint location) = 0;
};

}  // namespace pelorin::platform
