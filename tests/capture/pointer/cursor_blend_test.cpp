/*
 * Checks how a cursor layer is blended into a two-plane video picture, with luma in the first
 * plane and interleaved Cb and Cr in the second. Solid or random layers go through the overlay
 * fixture's blend(), and the result is compared with known colour values or with a copy made
 * beforehand. Together the tests pin down both the colours and the exact area that may change. The
 * last test splits and merges chroma pairs on their own.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cmath>
#include <random>
#include <utility>

#include "capture/cursor_overlay.h"
#include "overlay_fixture.h"

namespace pelorin {
namespace {

using Layer = CursorOverlay::Layer;
using Space = CursorOverlay::Space;
using testing::cb;
using testing::cr;
using testing::luma;

// A layer of one premultiplied colour and one kept share.
Layer solidLayer(int width, int height, int left, int top, float red, float green, float blue, float kept) {
  // Each plane has a border one sample wide around the layer, hence width + 2 by height + 2. The
  // border has no colour and a kept share of 1, which leaves the picture as it is.
  Layer layer{width, height, left, top, {}, {}, {}, {}};
  std::size_t samples = std::size_t(width + 2) * std::size_t(height + 2);
  layer.red.assign(samples, 0.f);
  layer.green.assign(samples, 0.f);
  layer.blue.assign(samples, 0.f);
  layer.kept.assign(samples, 1.f);
  for (int y = 1; y <= height; ++y) {
    for (int x = 1; x <= width; ++x) {
      // Layer pixels start at row 1 and column 1. In a 2 by 2 layer each row holds four samples,
      // so the first pixel is at index 5.
      std::size_t i = std::size_t(y) * (width + 2) + x;
      layer.red[i] = red;
      layer.green[i] = green;
      layer.blue[i] = blue;
      layer.kept[i] = kept;
    }
  }
  return layer;
}

std::unique_ptr<video::Picture> uniformPicture(int width, int height, std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  auto picture = video::Picture::make(width, height);
  // Only the visible bytes of each row are filled; rows start a stride apart, which may be wider.
  for (int row = 0; row < picture->planeRows(0); ++row)
    std::memset(picture->plane(0) + row * picture->stride(0), y, picture->planeWidthBytes(0));
  for (int row = 0; row < picture->planeRows(1); ++row) {
    for (int c = 0; c < picture->planeWidthBytes(1); c += 2) {
      picture->plane(1)[row * picture->stride(1) + c] = cb;
      picture->plane(1)[row * picture->stride(1) + c + 1] = cr;
    }
  }
  return picture;
}

std::unique_ptr<video::Picture> randomPicture(int width, int height, std::mt19937& random) {
  auto picture = video::Picture::make(width, height);
  for (int plane = 0; plane < 2; ++plane)
    for (int row = 0; row < picture->planeRows(plane); ++row)
      for (int c = 0; c < picture->planeWidthBytes(plane); ++c)
        picture->plane(plane)[row * picture->stride(plane) + c] = static_cast<std::uint8_t>(random());
  return picture;
}

// A random picture and an untouched copy of it.
std::pair<std::unique_ptr<video::Picture>, std::unique_ptr<video::Picture>> randomWithCopy(int width, int height,
                                                                                            std::mt19937& random) {
  auto picture = randomPicture(width, height, random);
  auto before = video::Picture::make(width, height);
  // The reference is made with the overlay's own copy(), so the comparisons in the tests below
  // rely on it too.
  CursorOverlay::copy(*picture, *before);
  return {std::move(picture), std::move(before)};
}

// The standard sRGB curve, straight near black and a power above. Half light gives about 0.735,
// which is 177 as a video-range code value.
double srgbEncode(double l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }

TEST(CursorBlendTest, ColoursOfOneCoveredBlock) {
  testing::OverlayFixture f;
  // The two weights are the shares of red and blue in luma. Pure red in BT.709 therefore gives 16
  // + 219 × 0.2126, rounded to 63, and in BT.601 16 + 219 × 0.299, rounded to 81.
  const auto srgb709 = CursorOverlay::makeLight(Space::srgb, false, 1, 0.2126f, 0.0722f);
  const auto srgb601 = CursorOverlay::makeLight(Space::srgb, false, 2, 0.299f, 0.114f);
  const auto full709 = CursorOverlay::makeLight(Space::bt709, true, 3, 0.2126f, 0.0722f);
  // Half-transparent black over white darkens to half the light, not to
  // half the code value (which would give 125).
  const int halfLight = static_cast<int>(std::lround(219 * srgbEncode(0.5) + 16));
  struct Case {
    const char* name;
    const CursorOverlay::Light& light;
    std::uint8_t y, cb, cr;  // the picture
    float red, green, blue, kept;
    int expectedY, expectedCb, expectedCr, tolerance;
  } cases[] = {
      {"white over video black", srgb709, 16, 128, 128, 1, 1, 1, 0, 235, 128, 128, 0},
      {"red, BT.709", srgb709, 16, 128, 128, 1, 0, 0, 0, 63, 102, 240, 0},
      {"red, BT.601", srgb601, 200, 60, 70, 1, 0, 0, 0, 81, 90, 240, 0},
      {"black over full-range white", full709, 255, 128, 128, 0, 0, 0, 0, 0, 128, 128, 0},
      {"white in full range", full709, 0, 128, 128, 1, 1, 1, 0, 255, 128, 128, 0},
      {"half black over white", srgb709, 235, 128, 128, 0, 0, 0, 0.5f, halfLight, 128, 128, 1},
  };
  for (const auto& c : cases) {
    auto picture = uniformPicture(8, 8, c.y, c.cb, c.cr);
    // The layer covers columns 2 and 3 and rows 4 and 5, which is exactly the chroma block (1, 2).
    // No averaging with uncovered pixels can affect the expected chroma.
    f.overlay->blend(solidLayer(2, 2, 0, 0, c.red, c.green, c.blue, c.kept), 2, 4, *picture, c.light);
    EXPECT_NEAR(luma(*picture, 2, 4), c.expectedY, c.tolerance) << c.name;
    EXPECT_NEAR(luma(*picture, 3, 5), c.expectedY, c.tolerance) << c.name;
    EXPECT_EQ(cb(*picture, 1, 2), c.expectedCb) << c.name;
    EXPECT_EQ(cr(*picture, 1, 2), c.expectedCr) << c.name;
    // The pixel and the chroma block just to the left must keep the picture's own values.
    EXPECT_EQ(luma(*picture, 1, 4), c.y) << c.name;
    EXPECT_EQ(cb(*picture, 0, 2), c.cb) << c.name;
  }
}

TEST(CursorBlendTest, OnlyTheLayersWidenedBlocksChange) {
  testing::OverlayFixture f;
  const auto light = CursorOverlay::makeLight(Space::srgb, false, 1, 0.2126f, 0.0722f);
  std::mt19937 random(7);
  auto [picture, before] = randomWithCopy(200, 120, random);
  // 24 × 36 from (95, 45): blocks from (94, 44), 13 × 19 of them.
  f.overlay->blend(solidLayer(24, 36, -6, -6, 1, 0, 0, 0), 101, 51, *picture, light);
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 200; ++x) {
      bool covered = x >= 95 && x < 119 && y >= 45 && y < 81;
      if (covered) {
        EXPECT_EQ(luma(*picture, x, y), 63) << x << "," << y;
      } else {
        EXPECT_EQ(luma(*picture, x, y), luma(*before, x, y)) << x << "," << y;
      }
    }
  }
  for (int by = 0; by < 60; ++by) {
    for (int bx = 0; bx < 100; ++bx) {
      // Columns 95 to 118 fall in blocks 47 to 59 and rows 45 to 80 in blocks 22 to 40. The
      // outermost blocks are only partly covered: block 47 holds columns 94 and 95. Their chroma
      // mixes both sources, so it is left unchecked, and exact values are expected only in the
      // whole blocks.
      bool inside = bx >= 47 && bx < 60 && by >= 22 && by < 41;
      bool whole = bx >= 48 && bx < 59 && by >= 23 && by < 40;
      if (whole) {
        EXPECT_EQ(cb(*picture, bx, by), 102);
        EXPECT_EQ(cr(*picture, bx, by), 240);
      } else if (!inside) {
        EXPECT_EQ(cb(*picture, bx, by), cb(*before, bx, by)) << bx << "," << by;
        EXPECT_EQ(cr(*picture, bx, by), cr(*before, bx, by)) << bx << "," << by;
      }
    }
  }
}

TEST(CursorBlendTest, TransparentOrFarLayersChangeNothing) {
  testing::OverlayFixture f;
  const auto light = CursorOverlay::makeLight(Space::bt709, false, 1, 0.2126f, 0.0722f);
  std::mt19937 random(11);
  auto [picture, before] = randomWithCopy(64, 48, random);
  // The cases are a fully transparent layer, one beyond the top left, one whose first column is
  // 64, just past the right edge, two at the ends of the int range, where adding the offset or
  // size would overflow, and one without pixels.
  struct Case {
    Layer layer;
    int x, y;
  } cases[] = {
      {solidLayer(20, 20, 0, 0, 0, 0, 0, 1), 10, 10},
      {solidLayer(24, 36, -6, -6, 1, 1, 1, 0), -100, -100},
      {solidLayer(24, 36, -6, -6, 1, 1, 1, 0), 64 + 6, 10},
      {solidLayer(24, 36, -6, -6, 1, 1, 1, 0), INT_MAX, INT_MAX},
      {solidLayer(24, 36, -6, -6, 1, 1, 1, 0), INT_MIN, 0},
      {Layer{}, 10, 10},
  };
  for (const auto& c : cases) {
    // All cases share one picture. As none may change it, the same copy serves for each
    // comparison.
    f.overlay->blend(c.layer, c.x, c.y, *picture, light);
    for (int plane = 0; plane < 2; ++plane)
      for (int row = 0; row < picture->planeRows(plane); ++row)
        ASSERT_EQ(0, std::memcmp(picture->plane(plane) + row * picture->stride(plane),
                                 before->plane(plane) + row * before->stride(plane), picture->planeWidthBytes(plane)))
            << c.x << "," << c.y;
  }
}

// Random layers at random places in pictures of odd sizes: a luma byte
// changes only under a pixel the layer covers, a chroma pair only in a
// block that holds such a pixel, and nothing is read or written outside
// the planes or the layer (AddressSanitizer watches).
TEST(CursorBlendTest, FuzzedLayersTouchOnlyWhatTheyCover) {
  testing::OverlayFixture f;
  std::mt19937 random(2024);
  const auto lights = {CursorOverlay::makeLight(Space::srgb, false, 1, 0.2126f, 0.0722f),
                       CursorOverlay::makeLight(Space::bt709, true, 2, 0.2627f, 0.0593f)};
  for (int round = 0; round < 1500; ++round) {
    const auto& light = *(lights.begin() + round % 2);
    // Sizes run from 1 to 67, so odd ones occur, where the last chroma block reaches past the
    // picture.
    int width = 1 + static_cast<int>(random() % 67), height = 1 + static_cast<int>(random() % 67);
    auto [picture, before] = randomWithCopy(width, height, random);
    // Width and height may be 0. Each sample then counts as border and the layer covers nothing.
    int lw = static_cast<int>(random() % 30), lh = static_cast<int>(random() % 30);
    Layer layer = solidLayer(lw, lh, -static_cast<int>(random() % 40), -static_cast<int>(random() % 40), 0, 0, 0, 1);
    std::uniform_real_distribution<float> share(0, 1);
    for (std::size_t i = 0; i < layer.kept.size(); ++i) {
      bool border = i < std::size_t(lw + 2) || i >= layer.kept.size() - (lw + 2) || i % (lw + 2) == 0 ||
                    i % (lw + 2) == std::size_t(lw + 1);
      if (border) continue;
      // About a quarter of the pixels are fully transparent and a quarter opaque, so both extremes
      // occur often beside the shares in between.
      int kind = static_cast<int>(random() % 4);
      float alpha = kind == 0 ? 0.f : kind == 1 ? 1.f : share(random);
      layer.kept[i] = 1 - alpha;
      // The colours are premultiplied, so none may exceed the pixel's alpha.
      layer.red[i] = alpha * share(random);
      layer.green[i] = alpha * share(random);
      layer.blue[i] = alpha * share(random);
    }
    // Positions from 50 before the picture to 49 past its far edge give layers that are inside,
    // cut off or wholly outside.
    int x = static_cast<int>(random() % (width + 100)) - 50, y = static_cast<int>(random() % (height + 100)) - 50;
    f.overlay->blend(layer, x, y, *picture, light);

    // Works out coverage independently of blend(): it moves the picture position into the layer,
    // then adds 1 to each index to step over the border.
    auto covers = [&](int px, int py) {
      int lx = px - (x + layer.left), ly = py - (y + layer.top);
      if (lx < 0 || ly < 0 || lx >= lw || ly >= lh) return false;
      return layer.kept[std::size_t(ly + 1) * (lw + 2) + std::size_t(lx + 1)] < 1.f;
    };
    for (int py = 0; py < height; ++py) {
      for (int px = 0; px < width; ++px) {
        if (!covers(px, py)) {
          ASSERT_EQ(luma(*picture, px, py), luma(*before, px, py)) << round;
        }
      }
    }
    // Halves are rounded up: 67 columns make 34 blocks, and the last one holds column 66 alone.
    for (int by = 0; by < (height + 1) / 2; ++by) {
      for (int bx = 0; bx < (width + 1) / 2; ++bx) {
        bool touched = covers(2 * bx, 2 * by) || covers(2 * bx + 1, 2 * by) || covers(2 * bx, 2 * by + 1) ||
                       covers(2 * bx + 1, 2 * by + 1);
        if (touched) continue;
        ASSERT_EQ(cb(*picture, bx, by), cb(*before, bx, by)) << round;
        ASSERT_EQ(cr(*picture, bx, by), cr(*before, bx, by)) << round;
      }
    }
  }
}

}  // namespace
}  // namespace pelorin

namespace pelorin {
namespace {

// Pairs of a plane with padded rows split into two planes and merged back:
// the same pairs, and the padding at the end of each row left alone.
TEST(CursorBlendTest, SplitAndMergeChromaPairs) {
  // Five pairs use 10 of the 16 bytes in each row, which leaves 6 bytes of padding.
  constexpr int rows = 3, columns = 5;
  constexpr std::ptrdiff_t rowBytes = 16;
  std::uint8_t pairs[rows * rowBytes];
  for (int i = 0; i < rows * rowBytes; ++i) pairs[i] = static_cast<std::uint8_t>(i);
  std::uint8_t first[rows * columns], second[rows * columns];
  CursorOverlay::split(pairs, rowBytes, rows, columns, first, second);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      // The planes are packed without padding. For row 1 and column 2 the pair starts at byte 20,
      // so the first plane gets 20 and the second 21.
      EXPECT_EQ(first[r * columns + c], r * rowBytes + 2 * c);
      EXPECT_EQ(second[r * columns + c], r * rowBytes + 2 * c + 1);
    }
  }
  std::uint8_t merged[rows * rowBytes];
  // The source bytes run from 0 to 47, so 0xEE can't come from them and shows any padding byte
  // that merge() leaves alone.
  std::memset(merged, 0xEE, sizeof merged);
  CursorOverlay::merge(first, second, rows, columns, merged, rowBytes);
  for (int i = 0; i < rows * rowBytes; ++i) EXPECT_EQ(merged[i], i % rowBytes < 2 * columns ? pairs[i] : 0xEE) << i;
}

}  // namespace
}  // namespace pelorin
