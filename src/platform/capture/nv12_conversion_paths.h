#pragma once
// The instruction sets the NV12 converter can use. All give the same bytes;
// the fastest one the processor has is chosen once, at the first conversion.
#include <cstddef>
#include <cstdint>

#include "platform/video/picture.h"

namespace pelorin::platform {

// avx2 converts both rows of a pair and their chroma in one pass; avxVnni
// and avx512Vnni the same with the dot-product instructions of AVX-VNNI or
// of AVX-512 VNNI; avx2RowByRow is the earlier row-by-row form, kept to
// compare against.
enum class Nv12Path { scalar, sse2, avx2RowByRow, avx2, avxVnni, avx512Vnni };

bool nv12PathAvailable(Nv12Path path);
Nv12Path fastestNv12Path();

// convertRegionToNV12 on the given path (SSE2 when the processor lacks it).
void convertRegionToNV12With(Nv12Path path, const std::uint8_t* source, std::ptrdiff_t stride, int width, int height,
                             video::Picture& picture, int x, int y);

}  // namespace pelorin::platform
