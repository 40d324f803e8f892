/*
 * Turns a raw cursor metadata region into a checked CursorMetadata value, and works out how large
 * a region must be for an image of a given side. Both headers are copied out first, then the
 * offsets, sides and stride are compared with the region's size before a pixel is read. A
 * malformed region gives nothing, while a region without an image still gives the pointer's id and
 * place.
 */
#include "platform/capture/portal/cursor_metadata.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <algorithm>
#include <cstring>

namespace pelorin::platform {

std::size_t cursorMetadataSize(int side) {
  // The cast comes first so the product is a size_t: side 1024 gives 4,194,304 pixel bytes plus
  // both headers.
  return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + static_cast<std::size_t>(side) * side * 4;
}

std::optional<CursorMetadata> parseCursorMetadata(const void* data, std::size_t size) {
  if (!data || size < sizeof(spa_meta_cursor)) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  spa_meta_cursor cursor;
  // A copy needs no alignment, and the values checked are then the values used, even if the
  // producer writes meanwhile.
  std::memcpy(&cursor, bytes, sizeof cursor);
  CursorMetadata parsed;
  // Id 0: no pointer over the stream.
  if (cursor.id == 0) return parsed;
  parsed.visible = true;
  parsed.id = cursor.id;
  parsed.x = cursor.position.x;
  parsed.y = cursor.position.y;
  if (cursor.bitmap_offset == 0) return parsed;  // same image as before
  // The offset is compared with size before the subtraction, which would wrap otherwise.
  if (cursor.bitmap_offset < sizeof(spa_meta_cursor) || cursor.bitmap_offset > size ||
      size - cursor.bitmap_offset < sizeof(spa_meta_bitmap)) {
    return std::nullopt;
  }
  spa_meta_bitmap bitmap;
  std::memcpy(&bitmap, bytes + cursor.bitmap_offset, sizeof bitmap);
  const std::uint64_t width = bitmap.size.width, height = bitmap.size.height;
  // An empty bitmap means the pointer is hidden (no image to draw).
  if (width == 0 || height == 0) {
    parsed.bitmap = CursorBitmap{};
    return parsed;
  }
  // The side limit bounds the allocation and the products below; the sign test must precede the
  // stride's cast.
  if (width > kMaxCursorSide || height > kMaxCursorSide || bitmap.stride < 0 ||
      static_cast<std::uint64_t>(bitmap.stride) < width * 4) {
    return std::nullopt;
  }
  const std::uint64_t start = std::uint64_t{cursor.bitmap_offset} + bitmap.offset;
  // The last row needs no padding: 3 rows of 10 pixels with stride 64 span 2 × 64 + 40 = 168
  // bytes.
  const std::uint64_t span = (height - 1) * static_cast<std::uint64_t>(bitmap.stride) + width * 4;
  if (bitmap.offset < sizeof(spa_meta_bitmap) || start > size || size - start < span) return std::nullopt;
  // Byte order of each format, as (alpha, red, green, blue) positions.
  int a, r, g, b;
  switch (bitmap.format) {
    case SPA_VIDEO_FORMAT_RGBA: r = 0, g = 1, b = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_BGRA: b = 0, g = 1, r = 2, a = 3; break;
    case SPA_VIDEO_FORMAT_ARGB: a = 0, r = 1, g = 2, b = 3; break;
    case SPA_VIDEO_FORMAT_ABGR: a = 0, b = 1, g = 2, r = 3; break;
    default: return std::nullopt;
  }
  CursorBitmap image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.hotX = cursor.hotspot.x;
  image.hotY = cursor.hotspot.y;
  image.pixels.resize(width * height);
  for (std::uint64_t row = 0; row < height; ++row) {
    const std::uint8_t* p = bytes + start + row * static_cast<std::uint64_t>(bitmap.stride);
    for (std::uint64_t column = 0; column < width; ++column, p += 4) {
      // Premultiplied, as producers paint them; a colour above its alpha is clamped.
      const std::uint32_t alpha = p[a];
      // With alpha 128, a red of 200 becomes 128.
      const auto channel = [&](int at) { return std::min<std::uint32_t>(p[at], alpha); };
      image.pixels[row * width + column] = alpha << 24 | channel(r) << 16 | channel(g) << 8 | channel(b);
    }
  }
  parsed.bitmap = std::move(image);
  return parsed;
}

}  // namespace pelorin::platform
