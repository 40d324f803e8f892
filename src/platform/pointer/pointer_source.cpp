/*
 * Builds a pointer image from a bitmap of one pixel per point, after checking its size against the
 * data given.
 */
#include "platform/pointer/pointer_source.h"

#include <utility>

namespace pelorin::platform {

std::optional<PointerImage> PointerImage::make(int width, int height, DisplayPoint hotSpot,
                                               std::vector<std::uint32_t> pixels, std::uint64_t serial) {
  if (width <= 0 || height <= 0) return std::nullopt;
  // Multiplied in 64 bits: 65536 × 65536 would overflow int before the limit could refuse it.
  // Surplus pixels are cut off below.
  std::int64_t count = static_cast<std::int64_t>(width) * height;
  if (count >= kMaxPointerPixels || pixels.size() < static_cast<std::size_t>(count)) return std::nullopt;
  pixels.resize(static_cast<std::size_t>(count));
  PointerImage image;
  image.width = width;
  image.height = height;
  image.pointWidth = width;
  image.pointHeight = height;
  image.hotSpot = hotSpot;
  image.pixels = std::move(pixels);
  image.serial = serial;
  return image;
}

}  // namespace pelorin::platform
