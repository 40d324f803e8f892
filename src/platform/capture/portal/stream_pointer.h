#pragma once
// The pointer a stream draws into its own pictures while the configuration
// shows it, from the stream's cursor metadata.
#include <cstddef>
#include <cstdint>

#include "platform/capture/portal/cursor_metadata.h"

namespace pelorin::platform {

// Blends the premultiplied ARGB `bitmap` over `width` × `height` BGRx
// pixels, its hot spot at (x, y). The place comes from another process:
// any value is safe, and only the part of the bitmap over the picture is
// drawn.
void drawStreamPointer(std::uint8_t* pixels, std::ptrdiff_t stride, int width, int height, const CursorBitmap& bitmap,
                       std::int64_t x, std::int64_t y);

}  // namespace pelorin::platform
