// Blending a pointer layer into an NV12 picture in linear light. Each step
// runs over whole planes of values (one plane per phase of the 2×2 chroma
// blocks), without per-pixel branches, so the compiler can vectorise it;
// the order of operations, the clamps, the table lookups by integer part and
// the truncating byte conversion are what fix the exact output bytes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/cursor_overlay.h"

namespace pelorin {
namespace {

// Clamps to [0, 1] and [0, 255]; NaN gives 0. Written as min/max so the
// loops vectorise.
inline float unit(float v) { return std::min(std::max(0.f, v), 1.f); }
inline float byteRange(float v) { return std::min(std::max(0.f, v), 255.f); }

inline std::int64_t floorEven(std::int64_t v) { return v & ~std::int64_t{1}; }

// Step 6 for one channel, split so that the arithmetic vectorises and only
// the two table look-ups stay scalar.
void composite(float* __restrict channel, const float* __restrict colour, const float* __restrict kept,
               int* __restrict index, std::size_t n, const float* __restrict decode, const float* __restrict encode) {
  for (std::size_t i = 0; i < n; ++i) index[i] = static_cast<int>(unit(channel[i]) * 16383.f);
  for (std::size_t i = 0; i < n; ++i) channel[i] = decode[index[i]];
  for (std::size_t i = 0; i < n; ++i)
    index[i] = static_cast<int>(std::sqrt(unit(channel[i] * kept[i] + colour[i])) * 4095.f + 0.5f);
  for (std::size_t i = 0; i < n; ++i) channel[i] = encode[index[i]];
}

void addChroma(float* __restrict r, float* __restrict g, float* __restrict b, const float* __restrict dR,
               const float* __restrict dG, const float* __restrict dB, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    g[k] = r[k] + dG[k];
    b[k] = r[k] + dB[k];
    r[k] = r[k] + dR[k];
  }
}

}  // namespace

void CursorOverlay::copy(const video::Picture& source, video::Picture& destination) {
  for (int plane = 0; plane < 2; ++plane) {
    const std::uint8_t* from = source.plane(plane);
    std::uint8_t* to = destination.plane(plane);
    if (!from || !to) continue;
    int rows = std::min(source.planeRows(plane), destination.planeRows(plane));
    if (source.stride(plane) == destination.stride(plane) && source.planeRows(plane) <= destination.planeRows(plane)) {
      std::memcpy(to, from, static_cast<std::size_t>(source.stride(plane)) * static_cast<std::size_t>(rows));
      continue;
    }
    auto length = static_cast<std::size_t>(std::min(source.planeWidthBytes(plane), destination.planeWidthBytes(plane)));
    for (int row = 0; row < rows; ++row)
      std::memcpy(to + row * destination.stride(plane), from + row * source.stride(plane), length);
  }
}

void CursorOverlay::split(const std::uint8_t* pairs, std::ptrdiff_t rowBytes, int rows, int columns,
                          std::uint8_t* first, std::uint8_t* second) {
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t* row = pairs + r * rowBytes;
    std::uint8_t* a = first + static_cast<std::ptrdiff_t>(r) * columns;
    std::uint8_t* b = second + static_cast<std::ptrdiff_t>(r) * columns;
    for (int c = 0; c < columns; ++c) {
      a[c] = row[2 * c];
      b[c] = row[2 * c + 1];
    }
  }
}

void CursorOverlay::merge(const std::uint8_t* first, const std::uint8_t* second, int rows, int columns,
                          std::uint8_t* pairs, std::ptrdiff_t rowBytes) {
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* row = pairs + r * rowBytes;
    const std::uint8_t* a = first + static_cast<std::ptrdiff_t>(r) * columns;
    const std::uint8_t* b = second + static_cast<std::ptrdiff_t>(r) * columns;
    for (int c = 0; c < columns; ++c) {
      row[2 * c] = a[c];
      row[2 * c + 1] = b[c];
    }
  }
}

void CursorOverlay::blend(const Layer& layer, int x, int y, video::Picture& into, const Light& light) {
  if (layer.width <= 0 || layer.height <= 0) return;
  const std::size_t samples = std::size_t(layer.width + 2) * std::size_t(layer.height + 2);
  if (layer.red.size() < samples || layer.green.size() < samples || layer.blue.size() < samples ||
      layer.kept.size() < samples || light.decode.size() < Light::kDecodeSize || light.encode.size() < Light::kEncodeSize)
    return;
  const std::int64_t W = into.width(), H = into.height();
  const std::int64_t X0 = std::int64_t{x} + layer.left, Y0 = std::int64_t{y} + layer.top;
  const std::int64_t X1 = std::min(W, X0 + layer.width), Y1 = std::min(H, Y0 + layer.height);
  // Whole chroma blocks inside the picture; the layer's border supplies the
  // one extra pixel a side may need.
  const std::int64_t x0 = floorEven(std::max<std::int64_t>(X0, 0)), x1 = floorEven(std::min(W, X1 + 1));
  const std::int64_t y0 = floorEven(std::max<std::int64_t>(Y0, 0)), y1 = floorEven(std::min(H, Y1 + 1));
  if (x0 >= x1 || y0 >= y1) return;
  std::uint8_t* luma = into.plane(0);
  std::uint8_t* chroma = into.plane(1);
  if (!luma || !chroma) return;
  const std::ptrdiff_t Lrb = into.stride(0), Crb = into.stride(1);

  const int columns = static_cast<int>((x1 - x0) / 2), rows = static_cast<int>((y1 - y0) / 2);
  const std::size_t A = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
  const std::size_t n = 4 * A;
  if (scratch_.size() < 11 * n + 10 * A) scratch_.assign(11 * n + 10 * A, 0.f);
  if (scratchBytes_.size() < n) scratchBytes_.assign(n, 0);

  // Planes of n values, phase p of block b at p × A + b.
  float* Y = scratch_.data();
  float* lr = Y + n;
  float* lg = lr + n;
  float* lb = lg + n;
  float* kept = lb + n;
  float* R = kept + n;
  float* G = R + n;
  float* B = G + n;
  float* Yn = B + n;
  float* m = Yn + n;
  float* out = m + n;
  // Planes of A values, one per block.
  float* Cb = out + n;
  float* Cr = Cb + A;
  float* cb = Cr + A;
  float* cr = cb + A;
  float* dR = cr + A;
  float* dG = dR + A;
  float* dB = dG + A;
  float* mc = dB + A;
  float* Cbw = mc + A;
  float* Crw = Cbw + A;
  std::uint8_t* bytes = scratchBytes_.data();

  const bool full = light.key.fullRange;
  const float Ry = full ? 255.f : 219.f, Oy = full ? 0.f : 16.f, Rc = full ? 255.f : 224.f;
  const float kr = light.key.kr, kb = light.key.kb, kg = 1.f - kr - kb;
  const float redFromCr = 2.f * (1.f - kr), blueFromCb = 2.f * (1.f - kb);
  const float greenFromCb = -kb * blueFromCb / kg, greenFromCr = -kr * redFromCr / kg;

  // 1. Luma, split into the four phases.
  for (int phase = 0; phase < 4; ++phase) {
    const std::uint8_t* origin = luma + (y0 + (phase >> 1)) * Lrb + x0 + (phase & 1);
    std::uint8_t* to = bytes + phase * A;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) to[static_cast<std::size_t>(r) * columns + c] = origin[2 * r * Lrb + 2 * c];
  }
  for (std::size_t i = 0; i < n; ++i) Y[i] = bytes[i];

  // 2. Chroma pairs of the same blocks.
  const std::uint8_t* chromaOrigin = chroma + (y0 / 2) * Crb + x0;
  split(chromaOrigin, Crb, rows, columns, bytes, bytes + A);
  for (std::size_t i = 0; i < A; ++i) {
    Cb[i] = bytes[i];
    Cr[i] = bytes[A + i];
  }

  // 3. The layer under the same pixels.
  const std::int64_t stride = layer.width + 2;
  for (int phase = 0; phase < 4; ++phase) {
    const std::int64_t first = (y0 + (phase >> 1) - Y0 + 1) * stride + (x0 + (phase & 1) - X0 + 1);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        std::size_t k = static_cast<std::size_t>(first + 2 * r * stride + 2 * c);
        std::size_t i = phase * A + static_cast<std::size_t>(r) * columns + c;
        lr[i] = layer.red[k];
        lg[i] = layer.green[k];
        lb[i] = layer.blue[k];
        kept[i] = layer.kept[k];
      }
    }
  }

  // 4. Normalise (y held in R until the chroma is added); 5. back to RGB,
  // the block's chroma shared by its four pixels.
  for (std::size_t i = 0; i < n; ++i) R[i] = (Y[i] - Oy) / Ry;
  for (std::size_t i = 0; i < A; ++i) {
    cb[i] = (Cb[i] - 128.f) / Rc;
    cr[i] = (Cr[i] - 128.f) / Rc;
    dR[i] = redFromCr * cr[i];
    dB[i] = blueFromCb * cb[i];
    dG[i] = greenFromCb * cb[i] + greenFromCr * cr[i];
  }
  for (std::size_t phase = 0; phase < 4; ++phase) addChroma(R + phase * A, G + phase * A, B + phase * A, dR, dG, dB, A);

  // 6. Premultiplied source-over in linear light.
  if (scratchIndices_.size() < n) scratchIndices_.assign(n, 0);
  for (auto [channel, colour] : {std::pair{R, lr}, std::pair{G, lg}, std::pair{B, lb}})
    composite(channel, colour, kept, scratchIndices_.data(), n, light.decode.data(), light.encode.data());

  // 7. New luma; 8. coverage.
  for (std::size_t i = 0; i < n; ++i) {
    Yn[i] = kr * R[i] + kg * G[i] + kb * B[i];
    m[i] = kept[i] < 1.f ? 1.f : 0.f;  // 1 − floor(kept) for kept in [0, 1]
  }

  // 9. Luma out: covered pixels rounded to nearest, the others their own byte.
  for (std::size_t i = 0; i < n; ++i) out[i] = byteRange(Y[i] + m[i] * ((Yn[i] * Ry + Oy + 0.5f) - Y[i]));
  for (int phase = 0; phase < 4; ++phase) {
    std::uint8_t* origin = luma + (y0 + (phase >> 1)) * Lrb + x0 + (phase & 1);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        std::size_t i = phase * A + static_cast<std::size_t>(r) * columns + c;
        origin[2 * r * Lrb + 2 * c] = static_cast<std::uint8_t>(out[i]);
      }
    }
  }

  // 10. Chroma out: the average of the block's four recomputed pixels where
  // any of them is covered.
  for (std::size_t b = 0; b < A; ++b) {
    float sumCb = 0, sumCr = 0, coverage = 0;
    for (int phase = 0; phase < 4; ++phase) {
      std::size_t i = phase * A + b;
      sumCb += (B[i] - Yn[i]) / blueFromCb;
      sumCr += (R[i] - Yn[i]) / redFromCr;
      coverage = std::max(coverage, m[i]);
    }
    mc[b] = coverage;
    Cbw[b] = sumCb * Rc / 4.f + 128.5f;
    Crw[b] = sumCr * Rc / 4.f + 128.5f;
    bytes[b] = static_cast<std::uint8_t>(byteRange(Cb[b] + mc[b] * (Cbw[b] - Cb[b])));
    bytes[A + b] = static_cast<std::uint8_t>(byteRange(Cr[b] + mc[b] * (Crw[b] - Cr[b])));
  }
  merge(bytes, bytes + A, rows, columns, chroma + (y0 / 2) * Crb + x0, Crb);
}

}  // namespace pelorin
