// A screen-cast stream's cursor metadata region as another process may
// write it (sizes, offsets and formats from the input) through the parser.
// A result never holds more than the largest pointer, its pixels match its
// size, and every colour channel is within its alpha (premultiplied).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/capture/portal/cursor_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = pelorin::platform::parseCursorMetadata(data, size);
  if (!parsed || !parsed->bitmap) return 0;
  const auto& bitmap = *parsed->bitmap;
  if (bitmap.width < 0 || bitmap.height < 0 || bitmap.width > pelorin::platform::kMaxCursorSide ||
      bitmap.height > pelorin::platform::kMaxCursorSide ||
      bitmap.pixels.size() != std::size_t(bitmap.width) * std::size_t(bitmap.height)) {
    std::abort();
  }
  for (std::uint32_t pixel : bitmap.pixels) {
    const std::uint32_t alpha = pixel >> 24;
    if (((pixel >> 16) & 0xFF) > alpha || ((pixel >> 8) & 0xFF) > alpha || (pixel & 0xFF) > alpha) std::abort();
  }
  return 0;
}
