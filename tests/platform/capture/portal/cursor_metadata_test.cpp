// The stream's cursor metadata, as a compositor writes it or damaged.
#include "platform/capture/portal/cursor_metadata.h"

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace pelorin::platform {
namespace {

// A region: the cursor header, then (when `bitmapAt`) a bitmap header and pixels.
std::vector<std::uint8_t> region(std::uint32_t id, std::uint32_t bitmapAt, spa_meta_bitmap bitmap,
                                 const std::vector<std::uint8_t>& pixels, std::size_t size = 0) {
  spa_meta_cursor cursor{};
  cursor.id = id;
  cursor.position = {100, 50};
  cursor.hotspot = {2, 3};
  // Zero stands for a cursor without a bitmap, and the block below is then skipped.
  cursor.bitmap_offset = bitmapAt;
  std::vector<std::uint8_t> bytes(sizeof cursor);
  std::memcpy(bytes.data(), &cursor, sizeof cursor);
  if (bitmapAt) {
    bytes.resize(bitmapAt + sizeof bitmap);
    std::memcpy(bytes.data() + bitmapAt, &bitmap, sizeof bitmap);
    // The bitmap's offset counts from its own header, not from the start of the region, so the
    // pixels begin at bitmapAt + bitmap.offset.
    bytes.resize(bitmapAt + bitmap.offset);
    bytes.insert(bytes.end(), pixels.begin(), pixels.end());
  }
  // Cuts or pads the finished region without touching the offsets inside it, which is how a header
  // comes to point past the end.
  if (size) bytes.resize(size);
  return bytes;
}

TEST(CursorMetadata, ReadsPlaceHotSpotAndPremultipliedImage) {
  // 2 × 1 RGBA with a padded row: opaque magenta, then half-transparent grey
  // whose red exceeds its alpha (clamped).
  const std::vector<std::uint8_t> pixels{255, 0, 255, 255, 200, 60, 60, 128, 9, 9, 9, 9};
  // The stride of 12 is two pixels of 4 bytes plus 4 bytes of padding; the 9s must not turn up in
  // the image.
  const auto bytes = region(7, sizeof(spa_meta_cursor), {SPA_VIDEO_FORMAT_RGBA, {2, 1}, 12, sizeof(spa_meta_bitmap)},
                            pixels);
  const auto parsed = parseCursorMetadata(bytes.data(), bytes.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->visible);
  EXPECT_EQ(parsed->x, 100);
  EXPECT_EQ(parsed->y, 50);
  ASSERT_TRUE(parsed->bitmap.has_value());
  EXPECT_EQ(parsed->bitmap->hotX, 2);
  EXPECT_EQ(parsed->bitmap->hotY, 3);
  // Each pixel is one 0xAARRGGBB word. The grey's red of 200 is held to its alpha of 128 (0x80),
  // while 60 stays 0x3C: the colours count as already premultiplied, and multiplying again would
  // give about 30.
  EXPECT_EQ(parsed->bitmap->pixels, (std::vector<std::uint32_t>{0xFFFF00FF, 0x80803C3C}));

  // BGRA keeps its own byte order.
  const auto bgra = region(7, sizeof(spa_meta_cursor), {SPA_VIDEO_FORMAT_BGRA, {1, 1}, 4, sizeof(spa_meta_bitmap)},
                           {10, 20, 30, 255});
  // Bytes 10, 20, 30 are blue, green and red here, so the word reads 1E 14 0A after the alpha.
  EXPECT_EQ(parseCursorMetadata(bgra.data(), bgra.size())->bitmap->pixels, (std::vector<std::uint32_t>{0xFF1E140A}));
}

TEST(CursorMetadata, PlaceOnlyHiddenAndDamagedRegions) {
  const std::vector<std::uint8_t> one{1, 2, 3, 255};
  const spa_meta_bitmap good{SPA_VIDEO_FORMAT_RGBA, {1, 1}, 4, sizeof(spa_meta_bitmap)};
  // The first place after the cursor header, and so the lowest offset a bitmap can have without
  // overlapping it.
  const std::uint32_t at = sizeof(spa_meta_cursor);

  const auto placeOnly = region(7, 0, {}, {});
  auto parsed = parseCursorMetadata(placeOnly.data(), placeOnly.size());
  ASSERT_TRUE(parsed && parsed->visible);
  EXPECT_FALSE(parsed->bitmap.has_value());  // the hot spot means nothing without an image

  // Id 0 means that no pointer is shown. The region still parses, and the sound bitmap it carries
  // does not make the pointer visible.
  const auto none = region(0, at, good, one);
  parsed = parseCursorMetadata(none.data(), none.size());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->visible);

  // An image of 0 x 0 gives a bitmap without pixels, which differs from no bitmap at all: the
  // first is a new, empty image, the second carries no image.
  const auto emptyImage = region(7, at, {SPA_VIDEO_FORMAT_RGBA, {0, 0}, 0, sizeof(spa_meta_bitmap)}, {});
  parsed = parseCursorMetadata(emptyImage.data(), emptyImage.size());
  ASSERT_TRUE(parsed && parsed->bitmap);
  EXPECT_TRUE(parsed->bitmap->pixels.empty());

  struct Damaged {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // The cases start from a sound region and spoil its size, offsets, stride, dimensions or format.
  // "Pixels past the end" keeps 2 of the pixel's 4 bytes; "stride below a row" has 4 bytes for a
  // row that needs 8.
  const Damaged damaged[] = {
      {"shorter than the header", std::vector<std::uint8_t>(10, 1)},
      {"bitmap inside the header", region(7, 8, good, one, 60)},
      {"bitmap past the end", region(7, 4000, good, one, 60)},
      {"pixels past the end", region(7, at, good, one, at + sizeof(spa_meta_bitmap) + 2)},
      {"stride below a row", region(7, at, {SPA_VIDEO_FORMAT_RGBA, {2, 1}, 4, sizeof(spa_meta_bitmap)}, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"negative stride", region(7, at, {SPA_VIDEO_FORMAT_RGBA, {1, 1}, -4, sizeof(spa_meta_bitmap)}, one)},
      {"pixels over the bitmap header", region(7, at, {SPA_VIDEO_FORMAT_RGBA, {1, 1}, 4, 4}, one)},
      {"larger than any pointer", region(7, at, {SPA_VIDEO_FORMAT_RGBA, {kMaxCursorSide + 1, 1}, (kMaxCursorSide + 1) * 4, sizeof(spa_meta_bitmap)}, {})},
      {"a format without alpha", region(7, at, {SPA_VIDEO_FORMAT_RGBx, {1, 1}, 4, sizeof(spa_meta_bitmap)}, one)},
  };
  for (const Damaged& d : damaged) {
    // Damage must reject the region as a whole, place included, rather than return a cursor
    // without its image.
    EXPECT_FALSE(parseCursorMetadata(d.bytes.data(), d.bytes.size()).has_value()) << d.name;
  }
  // The range the stream asks for holds the largest pointer compositors draw.
  EXPECT_GE(cursorMetadataSize(kMaxCursorSide), cursorMetadataSize(384));
}

}  // namespace
}  // namespace pelorin::platform
