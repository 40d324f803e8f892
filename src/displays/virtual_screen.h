#pragma once
// Sizes of the virtual displays that carry extended screens, and the lookups
// that find or check a display's mode.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/display/display_modes.h"

namespace pelorin {

struct VirtualScreen {
  // A display mode as a tile needs it.
  struct Raster {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // Two pixels per point.
    bool hiDPI = false;

    bool operator==(const Raster&) const = default;
  };

  struct PointSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const PointSize&) const = default;
    std::int64_t area() const { return width * height; }
  };

  static PointSize points(const Raster& raster);
  // One point size per readability step, the tile's own size first.
  static std::vector<PointSize> pointSizes(std::int64_t tileWidth, std::int64_t tileHeight);
  // The first listed mode with the raster's pixel and point size.
  static std::optional<platform::DisplayMode> mode(const platform::DisplayModes& modes,
                                                    std::uint32_t displayID, const Raster& raster);
  // Whether the display's current mode already has that pixel and point size.
  static bool matches(const platform::DisplayModes& modes, std::uint32_t displayID, const Raster& raster);
};

}  // namespace pelorin
