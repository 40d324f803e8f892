#pragma once
// A stream's picture into the NV12 picture the encoder takes, reading the
// producer's buffer once: rows are read in bands small enough to stay in
// the cache until they are converted, into the copy kept for redraws when
// one is wanted. The pointer is drawn on a copy of its own rectangle only.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/capture/capture_service.h"
#include "platform/capture/portal/cursor_metadata.h"
#include "platform/capture/portal/pipewire_video_stream.h"
#include "platform/video/picture.h"

namespace pelorin::platform {

// Converts the top-left `width` × `height` of `frame` into `dest` of
// `picture`, scaled when the sizes differ; the rest of the picture is
// black. With `kept`, the frame's rows (`frame.stride` apart) are kept
// there. `scratch` is reused from call to call. False when the frame could
// not be read.
bool convertStreamPicture(const PipeWireFrame& frame, int width, int height, video::Picture& picture,
                          const CaptureRect& dest, std::vector<std::uint8_t>* kept, std::vector<std::uint8_t>& scratch);

// Draws `pointer` (hot spot at x, y) over `picture`, converted unscaled from
// `width` × `height` `pixels` into `dest`: its rectangle is copied, drawn on
// and converted again, giving the bytes of a conversion of the whole
// picture with the pointer drawn on it.
void drawPointerOver(const std::uint8_t* pixels, std::ptrdiff_t stride, int width, int height, video::Picture& picture,
                     const CaptureRect& dest, const CursorBitmap& pointer, std::int64_t x, std::int64_t y,
                     std::vector<std::uint8_t>& scratch);

// Draws `pointer` into `pixels` (`width` × `height`), calls `use`, then puts
// back what was under the pointer: the picture needs no copy of its own.
void withPointerDrawn(std::uint8_t* pixels, std::ptrdiff_t stride, int width, int height, const CursorBitmap& pointer,
                      std::int64_t x, std::int64_t y, std::vector<std::uint8_t>& scratch,
                      const std::function<void()>& use);

// Bytes of stream pictures copied into this process's memory so far, for
// the benchmarks.
std::uint64_t streamPictureBytesCopied();
void countStreamPictureBytesCopied(std::uint64_t bytes);

}  // namespace pelorin::platform
