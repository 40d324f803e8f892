// The pointer a stream draws into its own pictures: at any place the
// metadata may give, only the pixels of the picture under the bitmap change.
#include "platform/capture/portal/stream_pointer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace pelorin::platform {
namespace {

// A 4 × 3 BGRx picture of grey 0x40, drawn on with an opaque white 2 × 2
// pointer whose hot spot is its bottom-right pixel; the pixels that turned
// white, as (column, row) pairs.
std::vector<std::pair<int, int>> whitePixelsAfterDrawingAt(std::int64_t x, std::int64_t y) {
  constexpr int kWidth = 4, kHeight = 3, kStride = kWidth * 4;
  // Exactly the picture's bytes: a write outside it is a heap overflow.
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(kStride) * kHeight, 0x40);
  const CursorBitmap pointer{2, 2, 1, 1, std::vector<std::uint32_t>(4, 0xFFFFFFFFu)};
  drawStreamPointer(picture.data(), kStride, kWidth, kHeight, pointer, x, y);
  std::vector<std::pair<int, int>> white;
  for (int row = 0; row < kHeight; ++row) {
    for (int column = 0; column < kWidth; ++column) {
      const std::uint8_t* p = picture.data() + row * kStride + column * 4;
      if (p[0] == 0xFF && p[1] == 0xFF && p[2] == 0xFF) {
        white.emplace_back(column, row);
      } else {
        EXPECT_TRUE(p[0] == 0x40 && p[1] == 0x40 && p[2] == 0x40) << column << "," << row;
      }
    }
  }
  return white;
}

TEST(StreamPointer, DrawsOnlyWhereTheBitmapCoversThePicture) {
  using Pixels = std::vector<std::pair<int, int>>;
  const struct {
    std::int64_t x, y;
    Pixels white;
  } cases[] = {
      {1, 1, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {0, 0, {{0, 0}}},  // the top-left corner only
      {4, 3, {{3, 2}}},  // the bottom-right corner only
      {5, 1, {}},
      {1, 4, {}},
      // Places from another process: the extremes of its 32-bit fields.
      {INT_MIN, INT_MIN, {}},
      {INT_MAX, INT_MAX, {}},
      {INT_MIN, 1, {}},
      {1, INT_MIN, {}},
      {INT_MAX, 1, {}},
      {1, INT_MAX, {}},
      {INT_MIN, INT_MAX, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "hot spot at " << c.x << "," << c.y);
    EXPECT_EQ(whitePixelsAfterDrawingAt(c.x, c.y), c.white);
  }
}

}  // namespace
}  // namespace pelorin::platform
