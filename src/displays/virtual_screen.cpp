/*
 * Relates rasters, counted in pixels, to the point sizes that display modes report. Both the
 * search through the listed modes and the check of the current one rest on sameSizes, so a mode
 * that was found and then applied also passes the check.
 */
#include "displays/virtual_screen.h"

#include "displays/display_readability.h"

namespace pelorin {
namespace {

// Points must agree as well as pixels: a 3840 × 2160 mode at full point size is not the HiDPI
// raster that shows 1920 × 1080 points.
bool sameSizes(const platform::DisplayMode& mode, const VirtualScreen::Raster& raster) {
  auto points = VirtualScreen::points(raster);
  return mode.pixelWidth == raster.width && mode.pixelHeight == raster.height && mode.width == points.width &&
         mode.height == points.height;
}

}  // namespace

VirtualScreen::PointSize VirtualScreen::points(const Raster& raster) {
  // Integer division drops an odd pixel: 1081 pixels give 540 points.
  if (raster.hiDPI) return {raster.width / 2, raster.height / 2};
  return {raster.width, raster.height};
}

std::vector<VirtualScreen::PointSize> VirtualScreen::pointSizes(std::int64_t tileWidth, std::int64_t tileHeight) {
  std::vector<PointSize> sizes;
  for (std::int64_t percent : DisplayReadability::steps) {
    // Equal sizes are not merged, so index i belongs to step i.
    sizes.push_back(points(DisplayReadability(percent).layout(tileWidth, tileHeight)));
  }
  return sizes;
}

std::optional<platform::DisplayMode> VirtualScreen::mode(const platform::DisplayModes& modes,
                                                          std::uint32_t displayID, const Raster& raster) {
  // An unreadable list and a list without a match both give nullopt.
  auto listed = modes.allModes(displayID);
  if (!listed) return std::nullopt;
  for (const auto& candidate : *listed) {
    if (sameSizes(candidate, raster)) return candidate;
  }
  return std::nullopt;
}

bool VirtualScreen::matches(const platform::DisplayModes& modes, std::uint32_t displayID, const Raster& raster) {
  auto current = modes.currentMode(displayID);
  return current && sameSizes(*current, raster);
}

}  // namespace pelorin
