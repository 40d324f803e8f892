/*
 * Snaps a requested percentage to the nearest allowed step and derives from it the raster a screen
 * should use. Saved values take the same path through the constructor, so percent_ always holds
 * one of the steps.
 */
#include "displays/display_readability.h"

#include <algorithm>
#include <cmath>

namespace pelorin {
namespace {

// |step − percent| without overflow for any stored integer.
unsigned __int128 distance(std::int64_t step, std::int64_t percent) {
  // Subtracting in 64 bits would overflow for a percent near the minimum, such as 100 minus
  // INT64_MIN.
  __int128 d = static_cast<__int128>(step) - percent;
  return static_cast<unsigned __int128>(d < 0 ? -d : d);
}

std::int64_t hiDPIPoints(std::int64_t pixels, std::int64_t percent) {
  // Halving before rounding and doubling after keeps the result even: 1920 pixels at 150 gives
  // 640, so 1280 points and a 2560-pixel raster.
  double half = static_cast<double>(pixels) * 100.0 / static_cast<double>(percent) * 0.5;
  return std::max<std::int64_t>(2, 2 * static_cast<std::int64_t>(std::round(half)));
}

}  // namespace

DisplayReadability::DisplayReadability(std::int64_t percent) : percent_(steps.front()) {
  for (std::int64_t step : steps) {
    // The strict comparison keeps the earlier step on a tie, so 140 becomes 130, not 150.
    if (distance(step, percent) < distance(percent_, percent)) percent_ = step;
  }
}

VirtualScreen::Raster DisplayReadability::layout(std::int64_t width, std::int64_t height) const {
  if (percent_ <= 100) return {width, height, false};
  return {2 * hiDPIPoints(width, percent_), 2 * hiDPIPoints(height, percent_), true};
}

std::optional<DisplayReadability> DisplayReadability::decode(const Json::Value& value) {
  if (value.isInt64()) return DisplayReadability(value.asInt64());
  // Only integers above the signed 64-bit range get here, and their nearest step is the last.
  if (value.isUInt64()) return DisplayReadability(steps.back());
  if (value.isString()) return value.asString() == "largeText" ? largeText() : space();
  return std::nullopt;
}

}  // namespace pelorin
