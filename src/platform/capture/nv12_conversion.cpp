/*
 * Turns 32-bit BGRX rows into the luma plane and the interleaved Cb/Cr plane of a picture, two
 * rows at a time because one chroma row serves both. convertToNV12 paints bars where needed,
 * scales into a per-thread buffer when the sizes differ, and then uses the same region conversion
 * that convertRegionsToNV12 calls for each changed rectangle. convertRegionWith clips to the
 * picture and hands each pair of rows to the RowPairConverter chosen for the processor. Wide
 * converters take whole blocks and leave the remaining columns to narrower ones, so rounding and
 * block alignment have to match in all of them.
 */
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/nv12_conversion_paths.h"
#include "platform/capture/nv12_coefficients.h"
#include "platform/capture/nv12_row_pairs.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace pelorin::platform {
namespace {

using namespace nv12;

// The bytes lie in the order B, G, R, X, hence p[2] for red. 16384 is half of 1 << 15 and rounds
// to nearest. No clamp is needed: the weights are positive and add up to 28142, so white gives
// (255 * 28142 + 16384) >> 15 = 219, and 16 + 219 = 235.
inline std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(16 + ((kYR * p[2] + kYG * p[1] + kYB * p[0] + 16384) >> 15));
}

inline std::uint8_t clampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// Rounds down, negative values too: 5 gives 4 and -3 gives -4. Chroma covers 2 × 2 blocks, so
// positions pass through here to stay on block corners.
int even(int value) { return value & ~1; }

// Sums of two by two pixels into Cb and Cr: 16-bit fractions, 2 more bits for the four.
inline std::uint8_t chroma(int red, int green, int blue, int kr, int kg, int kb) {
  // Four pixels add up to at most 1020 per channel, so the products stay well inside 32 bits. Pure
  // blue gives (28784 * 1020 + 131072) >> 18 = 112 and Cb = 240. Grey gives 128, because the three
  // weights cancel to -1 or 0 and the rounding absorbs the rest.
  return clampByte(128 + ((kr * red + kg * green + kb * blue + (1 << 17)) >> 18));
}

// The Cb/Cr pair of the 2 × 2 block at column x (the last column repeats
// when the width is odd).
inline void chromaPair(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, int x, int width) {
  // A repeated column keeps the sum at four pixels, so the shift by 18 stays right.
  const int next = x + 1 < width ? x + 1 : x;
  const std::uint8_t* a = top + 4 * x;
  const std::uint8_t* b = top + 4 * next;
  const std::uint8_t* c = bottom + 4 * x;
  const std::uint8_t* d = bottom + 4 * next;
  const int blue = a[0] + b[0] + c[0] + d[0];
  const int green = a[1] + b[1] + c[1] + d[1];
  const int red = a[2] + b[2] + c[2] + d[2];
  // Two bytes go out for every two columns, so the byte offset equals the column. With width 5 the
  // last block writes out[4] and out[5]: the row needs room for the width rounded up to even.
  out[x] = chroma(red, green, blue, kUR, kUG, kUB);
  out[x + 1] = chroma(red, green, blue, kVR, kVG, kVB);
}

void lumaRowScalar(const std::uint8_t* source, std::uint8_t* out, int from, int count) {
  for (int x = from; x < count; ++x) out[x] = luma(source + 4 * x);
}

// `from` has to be even, or the blocks shift and Cb lands in the place of Cr.
void chromaRowScalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, int from, int width) {
  for (int x = from; x < width; x += 2) chromaPair(top, bottom, out, x, width);
}

// Four BGRX pixels into four 32-bit luma sums (before the offset).
inline __m128i lumaSums4(__m128i pixels, __m128i coefficients, __m128i rounding) {
  const __m128i zero = _mm_setzero_si128();
  // The multiply-add joins neighbouring 16-bit lanes: each pixel gives its blue and green products
  // in one 32-bit lane and its red product in the next, where the zero weight cancels the fourth
  // byte.
  const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), coefficients);
  const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), coefficients);
  const __m128 a = _mm_castsi128_ps(low), b = _mm_castsi128_ps(high);
  // Gathers the blue-green parts of the four pixels in one register and the red parts in another,
  // both in pixel order, so one addition completes each sum.
  const __m128i evens = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odds = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(evens, odds), rounding), 15);
}

// Luma of `count` BGRX pixels, 16 at a time with SSE2, the rest one by one.
void lumaRowSse2(const std::uint8_t* source, std::uint8_t* out, int count) {
  const __m128i coefficients = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m128i rounding = _mm_set1_epi32(16384);
  const __m128i offset = _mm_set1_epi16(16);
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(source + 4 * x);
    const __m128i first = _mm_packs_epi32(lumaSums4(_mm_loadu_si128(p), coefficients, rounding),
                                          lumaSums4(_mm_loadu_si128(p + 1), coefficients, rounding));
    const __m128i second = _mm_packs_epi32(lumaSums4(_mm_loadu_si128(p + 2), coefficients, rounding),
                                           lumaSums4(_mm_loadu_si128(p + 3), coefficients, rounding));
    // The sums are at most 219, so packing to 16 bits loses nothing and the offset can wait until
    // here; 235 still fits a byte.
    const __m128i values = _mm_packus_epi16(_mm_add_epi16(first, offset), _mm_add_epi16(second, offset));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), values);
  }
  // Takes the last count % 16 pixels, or the whole row when it has fewer than 16.
  lumaRowScalar(source, out, x, count);
}

// Two 2 × 2 blocks (four columns of two rows) as B G R X sums of 16 bits.
inline __m128i blockSums2(const std::uint8_t* upper, const std::uint8_t* lower) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower));
  // Adds the two rows first, then folds each pair of pixels by moving the second one down 8 bytes.
  // A lane reaches 4 * 255 = 1020, well inside the signed 16 bits the later multiply-add reads.
  const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
  return _mm_unpacklo_epi64(_mm_add_epi16(left, _mm_srli_si128(left, 8)),
                            _mm_add_epi16(right, _mm_srli_si128(right, 8)));
}

// The vector form of chroma() before its offset. The sums come in B G R X order, so the
// coefficients are laid out blue first. Rounding and shift must stay equal to the scalar ones, or
// the columns left to chromaPair would differ from their neighbours.
inline __m128i weighBlocks4(__m128i first, __m128i second, __m128i coefficients) {
  const __m128 a = _mm_castsi128_ps(_mm_madd_epi16(first, coefficients));
  const __m128 b = _mm_castsi128_ps(_mm_madd_epi16(second, coefficients));
  const __m128i evens = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m128i odds = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(evens, odds), _mm_set1_epi32(1 << 17)), 18);
}

// Cb/Cr pairs of the 2 × 2 blocks of two rows, 8 pixels at a time with SSE2.
void chromaRowSse2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, int width) {
  const __m128i blueDifference = _mm_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m128i redDifference = _mm_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m128i offset = _mm_set1_epi16(128);
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m128i first = blockSums2(top + 4 * x, bottom + 4 * x);
    const __m128i second = blockSums2(top + 4 * x + 16, bottom + 4 * x + 16);
    const __m128i cb = weighBlocks4(first, second, blueDifference);
    const __m128i cr = weighBlocks4(first, second, redDifference);
    // Each pack doubles its four values, and the low halves interleave into Cb0 Cr0 Cb1 Cr1 and so
    // on. The offset has to come before packus, whose unsigned saturation stands in for clampByte:
    // negative differences would otherwise turn into 0.
    const __m128i pairs = _mm_add_epi16(_mm_unpacklo_epi16(_mm_packs_epi32(cb, cb), _mm_packs_epi32(cr, cr)), offset);
    // Eight columns make four pairs, so only the low 8 bytes are stored.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(pairs, pairs));
  }
  chromaRowScalar(top, bottom, out, x, width);
}

// The same arithmetic on 256-bit registers. The 128-bit halves work apart,
// so the packed results come out with their 32-bit groups interleaved and
// are put back in order with one permutation.
__attribute__((target("avx2"))) inline __m256i lumaSums8(__m256i pixels, __m256i coefficients, __m256i rounding) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low = _mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), coefficients);
  const __m256i high = _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), coefficients);
  const __m256 a = _mm256_castsi256_ps(low), b = _mm256_castsi256_ps(high);
  const __m256i evens = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odds = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(evens, odds), rounding), 15);
}

__attribute__((target("avx2"))) void lumaRowAvx2(const std::uint8_t* source, std::uint8_t* out, int count) {
  const __m256i coefficients = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i rounding = _mm256_set1_epi32(16384);
  const __m256i offset = _mm256_set1_epi16(16);
  // The packed pixels come out as 0-3, 8-11, 16-19, 24-27 in the low half and 4-7, 12-15, 20-23,
  // 28-31 in the high one; taking groups 0, 4, 1, 5 and so on restores their order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= count; x += 32) {
    const auto* p = reinterpret_cast<const __m256i*>(source + 4 * x);
    const __m256i first = _mm256_packs_epi32(lumaSums8(_mm256_loadu_si256(p), coefficients, rounding),
                                             lumaSums8(_mm256_loadu_si256(p + 1), coefficients, rounding));
    const __m256i second = _mm256_packs_epi32(lumaSums8(_mm256_loadu_si256(p + 2), coefficients, rounding),
                                              lumaSums8(_mm256_loadu_si256(p + 3), coefficients, rounding));
    const __m256i values =
        _mm256_packus_epi16(_mm256_add_epi16(first, offset), _mm256_add_epi16(second, offset));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permutevar8x32_epi32(values, order));
  }
  // Clean upper halves before SSE code runs, or every later SSE instruction
  // (ours, the scaler's, memset's) pays for the mixed state.
  _mm256_zeroupper();
  // Up to 31 pixels remain. A row of 60 splits into 32 here, 16 in the SSE2 loop and 12 in the
  // scalar one.
  lumaRowSse2(source + 4 * x, out + x, count - x);
}

// Four 2 × 2 blocks (eight columns of two rows): two per 128-bit half.
__attribute__((target("avx2"))) inline __m256i blockSums4(const std::uint8_t* upper, const std::uint8_t* lower) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(upper));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lower));
  const __m256i left = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i right = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  return _mm256_unpacklo_epi64(_mm256_add_epi16(left, _mm256_srli_si256(left, 8)),
                               _mm256_add_epi16(right, _mm256_srli_si256(right, 8)));
}

// Works like weighBlocks4 in each half. With blocks 0-3 in `first` and 4-7 in `second` the result
// runs 0, 1, 4, 5, then 2, 3, 6, 7; chromaRowAvx2 puts that right after packing.
__attribute__((target("avx2"))) inline __m256i weighBlocks8(__m256i first, __m256i second, __m256i coefficients) {
  const __m256 a = _mm256_castsi256_ps(_mm256_madd_epi16(first, coefficients));
  const __m256 b = _mm256_castsi256_ps(_mm256_madd_epi16(second, coefficients));
  const __m256i evens = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
  const __m256i odds = _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_add_epi32(evens, odds), _mm256_set1_epi32(1 << 17)), 18);
}

__attribute__((target("avx2"))) void chromaRowAvx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                                   std::uint8_t* out, int width) {
  const __m256i blueDifference =
      _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m256i redDifference =
      _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  const __m256i offset = _mm256_set1_epi16(128);
  // Blocks come out as 0-1, 4-5 in the low half and 2-3, 6-7 in the high one.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i first = blockSums4(top + 4 * x, bottom + 4 * x);
    const __m256i second = blockSums4(top + 4 * x + 32, bottom + 4 * x + 32);
    const __m256i cb = weighBlocks8(first, second, blueDifference);
    const __m256i cr = weighBlocks8(first, second, redDifference);
    const __m256i pairs = _mm256_add_epi16(
        _mm256_unpacklo_epi16(_mm256_packs_epi32(cb, cb), _mm256_packs_epi32(cr, cr)), offset);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(pairs, pairs), order);
    // The permutation leaves all eight pairs in the low 16 bytes; the upper half is a copy and is
    // dropped.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(bytes));
  }
  _mm256_zeroupper();
  // x is a multiple of 16, so the rest starts on a block corner, and width - x keeps the parity
  // that decides whether the last column repeats.
  chromaRowSse2(top + 4 * x, bottom + 4 * x, out + x, width - x);
}

// One pair of rows: the luma of `top` (and of `bottom` unless it is null,
// the last row of an odd height, whose chroma repeats it) and their chroma.
using RowPairConverter = void (*)(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop,
                                  std::uint8_t* lumaBottom, std::uint8_t* chromaRow, int width);

// The row functions are template arguments, so each combination becomes one plain function that
// fits RowPairConverter.
template <void (*kLuma)(const std::uint8_t*, std::uint8_t*, int),
          void (*kChroma)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, int)>
void rowByRow(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop, std::uint8_t* lumaBottom,
              std::uint8_t* chromaRow, int width) {
  kLuma(top, lumaTop, width);
  // lumaBottom, not bottom, marks a missing second row: convertRegionWith then passes top again as
  // bottom, so the chroma code can always read two rows.
  if (lumaBottom) kLuma(bottom, lumaBottom, width);
  kChroma(top, bottom, chromaRow, width);
}

// A single-pass converter for the first columns, the rest row by row.
template <int (*kBlocks)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*, std::uint8_t*, int)>
void singlePass(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* lumaTop, std::uint8_t* lumaBottom,
                std::uint8_t* chromaRow, int width) {
  // Of 100 columns the block converter does 96 and the SSE2 functions the last 4. The count is a
  // multiple of 32, so the shifted chroma pointer still starts at a Cb byte.
  const int x = kBlocks(top, bottom, lumaTop, lumaBottom, chromaRow, width);
  if (x < width) {
    lumaRowSse2(top + 4 * x, lumaTop + x, width - x);
    if (lumaBottom) lumaRowSse2(bottom + 4 * x, lumaBottom + x, width - x);
    chromaRowSse2(top + 4 * x, bottom + 4 * x, chromaRow + x, width - x);
  }
}

// Fixes the starting column at 0 so the scalar loop has the signature rowByRow takes.
void lumaRowOnlyScalar(const std::uint8_t* source, std::uint8_t* out, int count) {
  lumaRowScalar(source, out, 0, count);
}
void chromaRowOnlyScalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* out, int width) {
  chromaRowScalar(top, bottom, out, 0, width);
}

// Makes no processor check: the caller has to pass a path that nv12PathAvailable accepts, or the
// converter may run into an illegal instruction.
RowPairConverter converterFor(Nv12Path path) {
  switch (path) {
    case Nv12Path::scalar: return rowByRow<lumaRowOnlyScalar, chromaRowOnlyScalar>;
    case Nv12Path::sse2: return rowByRow<lumaRowSse2, chromaRowSse2>;
    case Nv12Path::avx2RowByRow: return rowByRow<lumaRowAvx2, chromaRowAvx2>;
    case Nv12Path::avx2: return singlePass<rowPairAvx2>;
    case Nv12Path::avxVnni: return singlePass<rowPairAvxVnni>;
    case Nv12Path::avx512Vnni: return singlePass<rowPairAvx512Vnni>;
  }
  return rowByRow<lumaRowSse2, chromaRowSse2>;
}

// Chosen once for this processor.
RowPairConverter fastestConverter() {
  // A function-local static is initialised once even when several threads make their first
  // conversion together.
  static const RowPairConverter chosen = converterFor(fastestNv12Path());
  return chosen;
}

void convertRegionWith(RowPairConverter rows, const std::uint8_t* source, std::ptrdiff_t stride, int width,
                       int height, video::Picture& picture, int x, int y) {
  // Moves the place in the picture, not the source: with x = 5 the first source pixel lands in
  // column 4. This comes before the clipping, which needs the final position. Only the right and
  // bottom edges are clipped, so x and y must not be negative.
  x = even(x);
  y = even(y);
  width = std::min(width, picture.width() - x);
  height = std::min(height, picture.height() - y);
  if (width <= 0 || height <= 0) return;
  std::uint8_t* lumaPlane = picture.plane(0);
  std::uint8_t* chromaPlane = picture.plane(1);
  const std::ptrdiff_t lumaStride = picture.stride(0), chromaStride = picture.stride(1);
  for (int row = 0; row < height; row += 2) {
    const std::uint8_t* top = source + row * stride;
    // A height of 5 gives rows 0, 2 and 4, the last without a partner.
    const bool pair = row + 1 < height;
    std::uint8_t* y0 = lumaPlane + (y + row) * lumaStride + x;
    // Chroma has half the rows but as many bytes per row as luma, hence the halved row number and
    // the unchanged x.
    rows(top, pair ? top + stride : top, y0, pair ? y0 + lumaStride : nullptr,
         chromaPlane + ((y + row) / 2) * chromaStride + x, width);
  }
}

}  // namespace

// The side that limits the fit keeps the picture's length and the other follows from the ratio.
// For 1920 × 1080 in 1280 × 1024, left is 1966080 and right 1382400, so the height becomes 720 and
// the rectangle starts at y = 152.
CaptureRect fittedRect(int sourceWidth, int sourceHeight, int pictureWidth, int pictureHeight,
                       bool preserveAspectRatio) {
  if (!preserveAspectRatio || sourceWidth <= 0 || sourceHeight <= 0) return {0, 0, pictureWidth, pictureHeight};
  // Compare sourceW / sourceH with pictureW / pictureH without division.
  const std::int64_t left = static_cast<std::int64_t>(sourceWidth) * pictureHeight;
  const std::int64_t right = static_cast<std::int64_t>(pictureWidth) * sourceHeight;
  int width = pictureWidth, height = pictureHeight;
  if (left > right) {
    // Adding half the divisor rounds to nearest.
    height = static_cast<int>((static_cast<std::int64_t>(pictureWidth) * sourceHeight + sourceWidth / 2) / sourceWidth);
  } else if (left < right) {
    width = static_cast<int>((static_cast<std::int64_t>(pictureHeight) * sourceWidth + sourceHeight / 2) / sourceHeight);
  }
  // A very thin source still gets 2 pixels; the last min brings that back to 1 in a picture one
  // pixel wide or high. Equal shapes are rounded too: a picture 1279 wide gets a rectangle of
  // 1278, which convertToNV12 treats as not covering it.
  width = std::max(2, even(width));
  height = std::max(2, even(height));
  return {even((pictureWidth - width) / 2), even((pictureHeight - height) / 2), std::min(width, pictureWidth),
          std::min(height, pictureHeight)};
}

bool nv12PathAvailable(Nv12Path path) {
  switch (path) {
    case Nv12Path::scalar:
    case Nv12Path::sse2: return true;
    case Nv12Path::avx2RowByRow:
    case Nv12Path::avx2: return __builtin_cpu_supports("avx2");
    // The AVX-VNNI converter is compiled with AVX2 enabled as well, so both are required.
    case Nv12Path::avxVnni: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
    case Nv12Path::avx512Vnni:
      // avx512vl brings the 128-bit and 256-bit forms of AVX-512 instructions.
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512vnni") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

Nv12Path fastestNv12Path() {
  // The EVEX form measured a little faster where both are there.
  for (Nv12Path path : {Nv12Path::avx512Vnni, Nv12Path::avxVnni, Nv12Path::avx2}) {
    if (nv12PathAvailable(path)) return path;
  }
  // Needs no check, as nv12PathAvailable accepts sse2 unconditionally. scalar and avx2RowByRow are
  // never picked here; they run only when convertRegionToNV12With is asked for them.
  return Nv12Path::sse2;
}

void convertRegionToNV12With(Nv12Path path, const std::uint8_t* source, std::ptrdiff_t stride, int width, int height,
                             video::Picture& picture, int x, int y) {
  if (!nv12PathAvailable(path)) path = Nv12Path::sse2;
  convertRegionWith(converterFor(path), source, stride, width, height, picture, x, y);
}

void convertRegionToNV12(const std::uint8_t* source, std::ptrdiff_t stride, int width, int height,
                         video::Picture& picture, int x, int y) {
  convertRegionWith(fastestConverter(), source, stride, width, height, picture, x, y);
}

void convertRegionsToNV12(const std::uint8_t* source, std::ptrdiff_t stride, int width, int height,
                          video::Picture& picture, const CaptureRect& dest, std::span<const CaptureRect> regions) {
  for (const CaptureRect& region : regions) {
    // Widens outwards, because one changed pixel alters the chroma of its whole block: x = 5 with
    // width 4 gives left = 4 and right = (9 + 1) & ~1 = 10. Clipping can leave an odd right edge
    // only at the source's own last column, which a whole conversion repeats as well.
    const int left = even(std::max(0, region.x)), top = even(std::max(0, region.y));
    const int right = std::min(width, (region.x + region.width + 1) & ~1);
    const int bottom = std::min(height, (region.y + region.height + 1) & ~1);
    // Regions wholly outside the source end here: x = -3 with width 2 gives left = 0 and right =
    // 0.
    if (right <= left || bottom <= top) continue;
    // left and top are even, so the blocks lie on the same grid as in a whole conversion at dest.
    // The picture's attachments are left as they are.
    convertRegionToNV12(source + top * stride + left * 4, stride, right - left, bottom - top, picture, dest.x + left,
                        dest.y + top);
  }
}

// Blends across, then down, holding two blended source rows at a time. Both source sizes must be
// at least 1, since the clamps below need an upper bound that is not negative.
void scaleBgrx(const std::uint8_t* source, std::ptrdiff_t sourceStride, int sourceWidth, int sourceHeight,
               std::uint8_t* target, std::ptrdiff_t targetStride, int targetWidth, int targetHeight) {
  // Pixel centres map onto pixel centres; 16-bit fractions.
  std::vector<int> x0(targetWidth), fx(targetWidth);
  for (int x = 0; x < targetWidth; ++x) {
    // From 4 columns to 2, x = 0 gives 65536 - 32768 = 32768, or 0.5: half of pixel 0 and half of
    // pixel 1. When enlarging, the outer positions fall outside the source and are clamped to its
    // edge pixels.
    const std::int64_t position =
        ((2 * static_cast<std::int64_t>(x) + 1) * sourceWidth * 65536) / (2 * targetWidth) - 32768;
    const std::int64_t clamped = std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(sourceWidth - 1) << 16);
    x0[x] = static_cast<int>(clamped >> 16);
    // Eight bits of fraction are kept, so a byte times a weight is at most 255 * 256 = 65280 and
    // fits 16 bits.
    fx[x] = static_cast<int>(clamped & 0xFFFF) >> 8;
  }
  // Each source row is blended horizontally once (kept ×256 in 16 bits),
  // then output rows blend two of them: a loop the compiler vectorises.
  const std::size_t values = static_cast<std::size_t>(targetWidth) * 4;
  std::vector<std::uint16_t> first(values), second(values);
  // -1 matches no row, so both buffers count as empty at the start.
  int firstRow = -1, secondRow = -1;
  const __m128i zero = _mm_setzero_si128();
  auto horizontal = [&](int row, std::uint16_t* out) {
    const std::uint8_t* line = source + row * sourceStride;
    for (int x = 0; x < targetWidth; ++x) {
      const int left = x0[x], f = fx[x];
      // At the last column an 8-byte load would read past the row. The clamp makes the fraction 0
      // there, so that pixel times 256 is already the exact blend.
      if (left + 1 < sourceWidth) {
        // Both neighbours in one load: four 16-bit channels each, weighted, then added.
        const __m128i pair =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(line + 4 * left)), zero);
        const __m128i weights = _mm_setr_epi16(static_cast<short>(256 - f), static_cast<short>(256 - f),
                                               static_cast<short>(256 - f), static_cast<short>(256 - f),
                                               static_cast<short>(f), static_cast<short>(f), static_cast<short>(f),
                                               static_cast<short>(f));
        // The low 16 bits hold the full unsigned product, and since the two weights add up to 256
        // the sum of both products cannot wrap either.
        const __m128i weighted = _mm_mullo_epi16(pair, weights);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * x),
                         _mm_add_epi16(weighted, _mm_srli_si128(weighted, 8)));
      } else {
        for (int channel = 0; channel < 4; ++channel) {
          out[4 * x + channel] = static_cast<std::uint16_t>(line[4 * left + channel] * 256);
        }
      }
    }
  };
  // The blended row `row`, keeping the buffer that holds `keep`.
  auto blended = [&](int row, int keep) -> const std::uint16_t* {
    if (firstRow == row) return first.data();
    if (secondRow == row) return second.data();
    // After rows 0 and 1, `first` holds row 0 and `second` row 1. For rows 1 and 2, row 1 is found
    // in `second` and row 2 replaces row 0, so only one new row is blended. Without `keep`,
    // fetching the bottom row could overwrite the top row still in use.
    if (firstRow != keep) {
      horizontal(row, first.data());
      firstRow = row;
      return first.data();
    }
    horizontal(row, second.data());
    secondRow = row;
    return second.data();
  };
  for (int y = 0; y < targetHeight; ++y) {
    const std::int64_t position =
        ((2 * static_cast<std::int64_t>(y) + 1) * sourceHeight * 65536) / (2 * targetHeight) - 32768;
    const std::int64_t clamped =
        std::clamp<std::int64_t>(position, 0, static_cast<std::int64_t>(sourceHeight - 1) << 16);
    const int y0 = static_cast<int>(clamped >> 16);
    // At the last source row both indices are equal and both pointers lead to the same buffer.
    const int y1 = std::min(y0 + 1, sourceHeight - 1);
    const std::uint32_t fy = static_cast<std::uint32_t>(clamped & 0xFFFF) >> 8;
    const std::uint16_t* top = blended(y0, y1);
    const std::uint16_t* bottom = blended(y1, y0);
    std::uint8_t* out = target + y * targetStride;
    for (std::size_t i = 0; i < values; ++i) {
      // Each direction scaled by 256, hence the shift by 16, with 32768 to round. The largest sum,
      // 65280 * 256 + 32768, gives 255, so no clamp is needed.
      out[i] = static_cast<std::uint8_t>((top[i] * (256 - fy) + bottom[i] * fy + 32768) >> 16);
    }
  }
}

void convertToNV12(const std::uint8_t* source, std::ptrdiff_t stride, int width, int height, video::Picture& picture,
                   const CaptureRect& dest) {
  const bool covers = dest.x == 0 && dest.y == 0 && dest.width == picture.width() && dest.height == picture.height();
  // Has to come before the conversion, as it would wipe dest afterwards.
  if (!covers) picture.fillBlack();
  if (width == dest.width && height == dest.height) {
    convertRegionToNV12(source, stride, width, height, picture, dest.x, dest.y);
  } else if (dest.width > 0 && dest.height > 0 && width > 0 && height > 0) {
    // Keeps its capacity between calls, so a thread converting frames of one size allocates only
    // once. Old contents don't matter: scaleBgrx writes every byte of the resized buffer.
    thread_local std::vector<std::uint8_t> scaled;
    scaled.resize(static_cast<std::size_t>(dest.width) * dest.height * 4);
    scaleBgrx(source, stride, width, height, scaled.data(), dest.width * 4, dest.width, dest.height);
    convertRegionToNV12(scaled.data(), dest.width * 4, dest.width, dest.height, picture, dest.x, dest.y);
  }
  picture.attachments = {1, 1, 1};  // BT.709 primaries, transfer and matrix
}

}  // namespace pelorin::platform
