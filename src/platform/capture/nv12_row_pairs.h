#pragma once
// The single-pass converters of a pair of rows, one per instruction set
// (each in a file of its own, compiled for it). Each converts the first
// columns, a multiple of 32, of `width` and returns how many; `lumaBottom`
// null: the last row of an odd height, its chroma from `top` twice.
#include <cstdint>

namespace pelorin::platform::nv12 {

int rowPairAvx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop, std::uint8_t* lumaBottom,
                std::uint8_t* chromaRow, int width);
// With the dot-product instructions of AVX-VNNI, or of AVX-512 VNNI.
int rowPairAvxVnni(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop,
                   std::uint8_t* lumaBottom, std::uint8_t* chromaRow, int width);
int rowPairAvx512Vnni(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop,
                      std::uint8_t* lumaBottom, std::uint8_t* chromaRow, int width);

}  // namespace pelorin::platform::nv12
