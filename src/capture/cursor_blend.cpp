// Blending a pointer layer into an NV12 picture in linear light, one 2×2
// chroma block at a time: the four pixels of a block are computed together
// (four lanes the compiler can vectorise), and blocks the layer does not
// cover are skipped, as their bytes would stay. The order of operations, the
// clamps, the table look-ups by integer part and the truncating byte
// conversion are what fix the exact output bytes.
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

// The colour coding of the picture, from the light's key.
struct Coding {
  float Ry, Oy, Rc;  // luma range and offset, chroma range
  float kr, kb, kg;
  float redFromCr, blueFromCb, greenFromCb, greenFromCr;
};

// One 2×2 chroma block: its four pixels (phases 0 top left, 1 top right,
// 2 bottom left, 3 bottom right), its chroma pair and the layer over it.
struct Block {
  float Y[4];
  float Cb, Cr;
  float red[4], green[4], blue[4], kept[4];
  std::uint8_t out[4];
  std::uint8_t outCb, outCr;
};

// Premultiplied source-over in linear light for one channel of the four
// pixels; only the table look-ups stay scalar.
inline void composite(float (&channel)[4], const float (&colour)[4], const float (&kept)[4],
                      const float* __restrict decode, const float* __restrict encode) {
  int index[4];
  float linear[4];
  for (int p = 0; p < 4; ++p) index[p] = static_cast<int>(unit(channel[p]) * 16383.f);
  for (int p = 0; p < 4; ++p) linear[p] = decode[index[p]];
  for (int p = 0; p < 4; ++p) index[p] = static_cast<int>(std::sqrt(unit(linear[p] * kept[p] + colour[p])) * 4095.f + 0.5f);
  for (int p = 0; p < 4; ++p) channel[p] = encode[index[p]];
}

// Back to RGB with the block's chroma, composite, then the new luma of each
// pixel and the block's new chroma where the layer covers any of its pixels.
inline void blendBlock(Block& b, const Coding& c, const float* decode, const float* encode) {
  const float cb = (b.Cb - 128.f) / c.Rc, cr = (b.Cr - 128.f) / c.Rc;
  const float dR = c.redFromCr * cr, dB = c.blueFromCb * cb, dG = c.greenFromCb * cb + c.greenFromCr * cr;
  float R[4], G[4], B[4];
  for (int p = 0; p < 4; ++p) {
    const float y = (b.Y[p] - c.Oy) / c.Ry;
    R[p] = y + dR;
    G[p] = y + dG;
    B[p] = y + dB;
  }
  composite(R, b.red, b.kept, decode, encode);
  composite(G, b.green, b.kept, decode, encode);
  composite(B, b.blue, b.kept, decode, encode);
  float sumCb = 0, sumCr = 0, coverage = 0;
  for (int p = 0; p < 4; ++p) {
    const float Yn = c.kr * R[p] + c.kg * G[p] + c.kb * B[p];
    const float m = b.kept[p] < 1.f ? 1.f : 0.f;  // 1 − floor(kept) for kept in [0, 1]
    // Covered pixels rounded to nearest, the others their own byte.
    b.out[p] = static_cast<std::uint8_t>(byteRange(b.Y[p] + m * ((Yn * c.Ry + c.Oy + 0.5f) - b.Y[p])));
    sumCb += (B[p] - Yn) / c.blueFromCb;
    sumCr += (R[p] - Yn) / c.redFromCr;
    coverage = std::max(coverage, m);
  }
  const float Cbw = sumCb * c.Rc / 4.f + 128.5f, Crw = sumCr * c.Rc / 4.f + 128.5f;
  b.outCb = static_cast<std::uint8_t>(byteRange(b.Cb + coverage * (Cbw - b.Cb)));
  b.outCr = static_cast<std::uint8_t>(byteRange(b.Cr + coverage * (Crw - b.Cr)));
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

  const bool full = light.key.fullRange;
  Coding coding;
  coding.Ry = full ? 255.f : 219.f;
  coding.Oy = full ? 0.f : 16.f;
  coding.Rc = full ? 255.f : 224.f;
  coding.kr = light.key.kr;
  coding.kb = light.key.kb;
  coding.kg = 1.f - coding.kr - coding.kb;
  coding.redFromCr = 2.f * (1.f - coding.kr);
  coding.blueFromCb = 2.f * (1.f - coding.kb);
  coding.greenFromCb = -coding.kb * coding.blueFromCb / coding.kg;
  coding.greenFromCr = -coding.kr * coding.redFromCr / coding.kg;

  const std::ptrdiff_t stride = layer.width + 2;
  const float* decode = light.decode.data();
  const float* encode = light.encode.data();
  for (std::int64_t py = y0; py < y1; py += 2) {
    std::uint8_t* top = luma + py * Lrb;
    std::uint8_t* pairs = chroma + (py / 2) * Crb;
    // Layer sample of picture pixel (x0, py): the border is sample 0.
    const std::ptrdiff_t first = (py - Y0 + 1) * stride + (x0 - X0 + 1);
    for (std::int64_t px = x0; px < x1; px += 2) {
      const std::ptrdiff_t k = first + (px - x0);
      Block block;
      const std::ptrdiff_t at[4] = {k, k + 1, k + stride, k + stride + 1};
      for (int p = 0; p < 4; ++p) block.kept[p] = layer.kept[at[p]];
      // A block no pixel of the layer covers keeps its bytes exactly.
      if (!(block.kept[0] < 1.f || block.kept[1] < 1.f || block.kept[2] < 1.f || block.kept[3] < 1.f)) continue;
      for (int p = 0; p < 4; ++p) {
        block.red[p] = layer.red[at[p]];
        block.green[p] = layer.green[at[p]];
        block.blue[p] = layer.blue[at[p]];
      }
      std::uint8_t* lumaAt[4] = {top + px, top + px + 1, top + Lrb + px, top + Lrb + px + 1};
      for (int p = 0; p < 4; ++p) block.Y[p] = *lumaAt[p];
      block.Cb = pairs[px];
      block.Cr = pairs[px + 1];
      blendBlock(block, coding, decode, encode);
      for (int p = 0; p < 4; ++p) *lumaAt[p] = block.out[p];
      pairs[px] = block.outCb;
      pairs[px + 1] = block.outCr;
    }
  }
}

}  // namespace pelorin
