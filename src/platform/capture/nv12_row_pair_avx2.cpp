/*
 * Compiles the included row-pair kernel for AVX2 in a namespace of its own and offers it as
 * rowPairAvx2, which nv12_conversion.cpp reaches only after its processor check.
 */
#include "platform/capture/nv12_row_pairs.h"

#include <immintrin.h>

#include <cstdint>

#include "platform/capture/nv12_coefficients.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace pelorin::platform::nv12 {
namespace avx2_pairs {
namespace {

constexpr bool kDot = false;

// The first argument is ignored: only the two multiply-adds are summed.
inline __m256i sumOf(__m256i, __m256i a, __m256i ka, __m256i b, __m256i kb) {
  return _mm256_add_epi32(_mm256_madd_epi16(a, ka), _mm256_madd_epi16(b, kb));
}

#include "platform/capture/nv12_row_pair_kernel.inc"

}  // namespace
}  // namespace avx2_pairs

int rowPairAvx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop, std::uint8_t* lumaBottom,
                std::uint8_t* chromaRow, int width) {
  return avx2_pairs::rowPair(top, bottom, lumaTop, lumaBottom, chromaRow, width);
}

}  // namespace pelorin::platform::nv12

#pragma GCC pop_options
