/*
 * Compiles the same kernel text with AVX-VNNI enabled beside AVX2 and offers it as rowPairAvxVnni,
 * which converterFor picks for Nv12Path::avxVnni.
 */
#include "platform/capture/nv12_row_pairs.h"

#include <immintrin.h>

#include <cstdint>

#include "platform/capture/nv12_coefficients.h"

#pragma GCC push_options
#pragma GCC target("avx2,avxvnni")

namespace pelorin::platform::nv12 {
namespace avxvnni_pairs {
namespace {

constexpr bool kDot = true;

// Each dot product adds its pairs of 16-bit products to the running 32-bit sums, so `start` is
// part of the result.
inline __m256i sumOf(__m256i start, __m256i a, __m256i ka, __m256i b, __m256i kb) {
  return _mm256_dpwssd_avx_epi32(_mm256_dpwssd_avx_epi32(start, a, ka), b, kb);
}

#include "platform/capture/nv12_row_pair_kernel.inc"

}  // namespace
}  // namespace avxvnni_pairs

int rowPairAvxVnni(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop, std::uint8_t* lumaBottom,
                   std::uint8_t* chromaRow, int width) {
  return avxvnni_pairs::rowPair(top, bottom, lumaTop, lumaBottom, chromaRow, width);
}

}  // namespace pelorin::platform::nv12

#pragma GCC pop_options
