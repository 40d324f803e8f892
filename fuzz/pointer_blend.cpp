// A pointer layer of any size, colour and coverage blended at any place into
// an NV12 picture of any small size, odd ones included. Besides what the
// sanitizers see, every pixel farther than one pixel from the layer keeps its
// byte, and so does every chroma block farther than one block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "capture/cursor_overlay.h"
#include "fuzz_input.h"

namespace {

using pelorin::CursorOverlay;

// The table is built on the first call and lives until exit, so the returned reference stays
// valid. The remainder maps any byte to an entry: 6 picks the linear one.
const CursorOverlay::Light& lightFor(std::uint8_t choice) {
  static const CursorOverlay::Light lights[] = {
      CursorOverlay::makeLight(CursorOverlay::Space::bt709, false, 1, 0.2126f, 0.0722f),
      CursorOverlay::makeLight(CursorOverlay::Space::srgb, true, 2, 0.299f, 0.114f),
      CursorOverlay::makeLight(CursorOverlay::Space::linear, false, 3, 0.2627f, 0.0593f),
      CursorOverlay::makeLight(CursorOverlay::Space::other, true, 4, 0.2126f, 0.0722f),
  };
  return lights[choice % 4];
}

// A position near the picture most of the time, anywhere now and then.
int positionOf(pelorin::fuzzing::FuzzInput& input) {
  const std::uint8_t kind = input.byte();
  const auto raw = static_cast<std::int32_t>(static_cast<std::uint32_t>(input.number(4)));
  // 224 of the 256 kinds stay near. The remainder keeps the sign of raw, so they give -199 to 119;
  // raw -1 gives -41. The other 32 kinds pass the 32-bit value unchanged.
  return kind < 224 ? static_cast<int>(raw % 160) - 40 : raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  static auto overlay = CursorOverlay::make({});

  const int width = 1 + input.byte() % 72, height = 1 + input.byte() % 72;
  const CursorOverlay::Light& light = lightFor(input.byte());
  CursorOverlay::Layer layer;
  // Zero is allowed in either direction; such a layer still gets its border cells but must leave
  // the picture untouched.
  layer.width = input.byte() % 48;
  layer.height = input.byte() % 48;
  layer.left = static_cast<std::int8_t>(input.byte());
  layer.top = static_cast<std::int8_t>(input.byte());
  const int x = positionOf(input), y = positionOf(input);
  // One extra cell on each side for the border: a 3 × 2 layer takes 5 × 4 = 20 samples.
  const std::size_t samples = std::size_t(layer.width + 2) * std::size_t(layer.height + 2);
  for (auto* channel : {&layer.red, &layer.green, &layer.blue, &layer.kept}) channel->assign(samples, 0.f);
  // Border: colour 0, kept 1, as the renderer leaves it.
  for (int row = 0; row < layer.height + 2; ++row) {
    for (int column = 0; column < layer.width + 2; ++column) {
      const std::size_t k = std::size_t(row) * std::size_t(layer.width + 2) + std::size_t(column);
      const bool border = row == 0 || column == 0 || row == layer.height + 1 || column == layer.width + 1;
      const float kept = border ? 1.f : static_cast<float>(input.byte()) / 255.f;
      layer.kept[k] = kept;
      if (border) continue;
      // Colours are already scaled by the layer's coverage, so none exceeds 1 - kept: a kept byte
      // of 51 gives 0.2, and a red byte of 255 then gives 0.8.
      layer.red[k] = (1.f - kept) * static_cast<float>(input.byte()) / 255.f;
      layer.green[k] = (1.f - kept) * static_cast<float>(input.byte()) / 255.f;
      layer.blue[k] = (1.f - kept) * static_cast<float>(input.byte()) / 255.f;
    }
  }

  auto picture = pelorin::video::Picture::make(width, height);
  if (!picture) return 0;
  // The leftover bytes are repeated over both planes, or 128 is used when none remain. With 10
  // bytes, row 1, byte 2 of plane 0 takes index (131 + 14) % 10 = 5.
  auto rest = input.rest();
  for (int plane = 0; plane < 2; ++plane)
    for (int row = 0; row < picture->planeRows(plane); ++row)
      for (int i = 0; i < picture->planeWidthBytes(plane); ++i)
        picture->plane(plane)[row * picture->stride(plane) + i] =
            rest.empty() ? 128 : rest[(std::size_t(row) * 131 + std::size_t(i) * 7 + std::size_t(plane)) % rest.size()];
  // The copy must be taken before the blend, as the checks below compare against it.
  auto before = pelorin::video::Picture::make(width, height);
  CursorOverlay::copy(*picture, *before);

  overlay->blend(layer, x, y, *picture, light);

  // Summed in 64 bits, since x or y can sit at the limit of int and the offset would overflow it.
  const std::int64_t X0 = std::int64_t{x} + layer.left, Y0 = std::int64_t{y} + layer.top;
  // Tests the layer's rectangle grown by the margin on each side: from X0 = 10, width 4 and margin
  // 1 cover columns 9 to 14. An empty layer is near nothing, so every pixel is then checked.
  auto near = [&](std::int64_t px, std::int64_t py, std::int64_t margin) {
    return layer.width > 0 && layer.height > 0 && px >= X0 - margin && px < X0 + layer.width + margin &&
           py >= Y0 - margin && py < Y0 + layer.height + margin;
  };
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px)
      if (!near(px, py, 1) && picture->plane(0)[py * picture->stride(0) + px] != before->plane(0)[py * before->stride(0) + px])
        std::abort();
  // A chroma block is two bytes covering 2 × 2 pixels, so its position is doubled and one block of
  // margin is 2 pixels.
  for (int by = 0; by < picture->planeRows(1); ++by)
    for (int bx = 0; bx < picture->planeWidthBytes(1) / 2; ++bx)
      if (!near(2 * bx, 2 * by, 2) &&
          std::memcmp(picture->plane(1) + by * picture->stride(1) + 2 * bx, before->plane(1) + by * before->stride(1) + 2 * bx, 2) != 0)
        std::abort();
  return 0;
}
