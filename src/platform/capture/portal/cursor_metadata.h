#pragma once
// The pointer as a screen-cast stream describes it beside each picture
// (PipeWire's cursor metadata): place in the stream, hot spot, and an image
// when it changed. Read from memory another process wrote, so every size
// and offset is checked.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pelorin::platform {

// Largest pointer image accepted, per side; the stream's metadata size
// range is made from it (compositors enlarge the pointer up to 384 × 384).
inline constexpr int kMaxCursorSide = 1024;

struct CursorBitmap {
  int width = 0, height = 0;
  int hotX = 0, hotY = 0;  // the hot spot, from the image's top-left corner
  // Premultiplied ARGB, alpha in the top byte, row by row.
  std::vector<std::uint32_t> pixels;
  bool operator==(const CursorBitmap&) const = default;
};

struct CursorMetadata {
  bool visible = false;     // false: no pointer over the stream
  std::uint32_t id = 0;     // the producer's serial of this pointer
  int x = 0, y = 0;         // place of the hot spot, stream pixels
  // Only when it changed; the hot spot comes with it (it means nothing
  // without an image).
  std::optional<CursorBitmap> bitmap;
  bool operator==(const CursorMetadata&) const = default;
};

// Reads the metadata region `data` of `size` bytes (spa_meta_cursor, then
// the bitmap at its offset). Nothing when the region is malformed.
std::optional<CursorMetadata> parseCursorMetadata(const void* data, std::size_t size);

// The metadata region size that holds a pointer of side × side pixels.
std::size_t cursorMetadataSize(int side);

}  // namespace pelorin::platform
