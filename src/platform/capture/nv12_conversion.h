#pragma once
// Screen pixels (32-bit BGRX as X servers deliver them) into NV12 pictures,
// BT.709 limited range, scaled to fit with black bars.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/capture/capture_service.h"
#include "platform/video/picture.h"

namespace pelorin::platform {

// Where a source of this size lands in a picture of that size: the whole
// picture, or (keeping the aspect ratio) the largest centred rectangle, at
// even positions and sizes.
CaptureRect fittedRect(int sourceWidth, int sourceHeight, int pictureWidth, int pictureHeight, bool preserveAspectRatio);

// Converts `source` (width × height BGRX, `stride` bytes a row) into `dest`
// of `picture`, scaling bilinearly when the sizes differ; the rest of the
// picture is painted black. The picture is tagged BT.709.
void convertToNV12(const std::uint8_t* source, std::ptrdiff_t stride, int width, int height, video::Picture& picture,
                   const CaptureRect& dest);

// The same, with no scaling: `dest` has the source's size.
void convertRegionToNV12(const std::uint8_t* source, std::ptrdiff_t stride, int width, int height,
                         video::Picture& picture, int x, int y);

// Converts only `regions` (source coordinates) of a source as large as
// `dest`, each widened to even edges, into the same places of `dest`; the
// rest of the picture keeps what it shows. Gives the bytes a whole
// conversion would give there.
void convertRegionsToNV12(const std::uint8_t* source, std::ptrdiff_t stride, int width, int height,
                          video::Picture& picture, const CaptureRect& dest, std::span<const CaptureRect> regions);

// Bilinear scaling of BGRX pixels.
void scaleBgrx(const std::uint8_t* source, std::ptrdiff_t sourceStride, int sourceWidth, int sourceHeight,
               std::uint8_t* target, std::ptrdiff_t targetStride, int targetWidth, int targetHeight);

}  // namespace pelorin::platform
