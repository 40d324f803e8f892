/*
 * Blends a pointer bitmap into a picture in place, first clipping its rows and columns to the
 * picture so that the loops need no bounds checks.
 */
#include "platform/capture/portal/stream_pointer.h"

#include <algorithm>

namespace pelorin::platform {

void drawStreamPointer(std::uint8_t* pixels, std::ptrdiff_t stride, int width, int height, const CursorBitmap& bitmap,
                       std::int64_t x, std::int64_t y) {
  // 64 bits hold any 32-bit place less any 32-bit hot spot: the bitmap's
  // corner and the rows and columns over the picture are exact.
  const std::int64_t left = x - bitmap.hotX, top = y - bitmap.hotY;
  // A corner at -3 starts the loop at bitmap row 3, which lands on picture row 0. A bitmap wholly
  // outside gives an end at or before the start, and nothing is drawn.
  const std::int64_t firstRow = std::max<std::int64_t>(0, -top);
  const std::int64_t endRow = std::min<std::int64_t>(bitmap.height, height - top);
  const std::int64_t firstColumn = std::max<std::int64_t>(0, -left);
  const std::int64_t endColumn = std::min<std::int64_t>(bitmap.width, width - left);
  for (std::int64_t row = firstRow; row < endRow; ++row) {
    std::uint8_t* line = pixels + static_cast<std::ptrdiff_t>(top + row) * stride;
    for (std::int64_t column = firstColumn; column < endColumn; ++column) {
      const std::uint32_t argb = bitmap.pixels[static_cast<std::size_t>(row * bitmap.width + column)];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* p = line + static_cast<std::ptrdiff_t>(left + column) * 4;
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t source = (argb >> (8 * channel)) & 0xFF;
        // The source is already multiplied by its alpha, so only the picture is scaled: source 100
        // at alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199. The cap keeps a colour larger
        // than its alpha from wrapping round.
        p[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + p[channel] * (255 - alpha) / 255));
      }
    }
  }
}

}  // namespace pelorin::platform
