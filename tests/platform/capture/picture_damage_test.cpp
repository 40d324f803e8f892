#include "platform/capture/picture_damage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/capture/nv12_conversion.h"

namespace pelorin::platform {
namespace {

std::vector<std::uint8_t> planes(const video::Picture& picture) {
  std::vector<std::uint8_t> bytes;
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < picture.planeRows(plane); ++row) {
      const std::uint8_t* line = picture.plane(plane) + row * picture.stride(plane);
      bytes.insert(bytes.end(), line, line + picture.planeWidthBytes(plane));
    }
  }
  return bytes;
}

// A screen that changes in rectangles, grabbed into pooled pictures taken
// in an uneven order (as the encoder hands them back): each picture, once
// updated with what it missed, shows the screen as a whole conversion does.
TEST(PictureDamage, PooledPicturesUpdatedWithWhatTheyMissedShowTheWholeScreen) {
  constexpr int kWidth = 96, kHeight = 54;
  std::vector<std::uint8_t> screen(kWidth * kHeight * 4, 40);
  std::vector<std::unique_ptr<video::Picture>> pool;
  for (int i = 0; i < 3; ++i) pool.push_back(video::Picture::make(kWidth, kHeight));
  const int order[] = {0, 1, 2, 0, 0, 2, 1, 1, 0, 2, 2, 2, 1, 0, 1, 2, 0, 1, 2, 0, 1, 1, 0, 2, 2, 0};
  PictureDamage damage;
  std::uint32_t seed = 3;
  auto next = [&](int limit) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(limit));
  };
  int step = 0;
  for (int which : order) {
    SCOPED_TRACE(step);
    // Some steps change nothing, some many places (past the rectangle limit).
    const int changes = step % 5 == 3 ? 0 : step % 7 == 6 ? 12 : 1 + next(3);
    for (int i = 0; i < changes; ++i) {
      const CaptureRect r{next(kWidth), next(kHeight), 1 + next(20), 1 + next(12)};
      for (int y = r.y; y < std::min(kHeight, r.y + r.height); ++y) {
        for (int x = r.x; x < std::min(kWidth, r.x + r.width); ++x) {
          for (int channel = 0; channel < 3; ++channel) screen[(y * kWidth + x) * 4 + channel] = static_cast<std::uint8_t>(next(256));
        }
      }
      damage.add(r);
    }
    if (step == 13) damage.invalidate();  // e.g. the display moved
    video::Picture& picture = *pool[static_cast<std::size_t>(which)];
    const CaptureRect all{0, 0, kWidth, kHeight};
    if (auto regions = damage.take(picture.surfaceID())) {
      EXPECT_LE(regions->size(), PictureDamage::kMostRectangles);
      convertRegionsToNV12(screen.data(), kWidth * 4, kWidth, kHeight, picture, all, *regions);
    } else {
      convertToNV12(screen.data(), kWidth * 4, kWidth, kHeight, picture, all);
    }
    auto whole = video::Picture::make(kWidth, kHeight);
    convertToNV12(screen.data(), kWidth * 4, kWidth, kHeight, *whole, all);
    ASSERT_EQ(planes(picture), planes(*whole));
    ++step;
  }
}

TEST(PictureDamage, APictureNotSeenSinceTheLastInvalidationIsConvertedWhole) {
  PictureDamage damage;
  EXPECT_FALSE(damage.take(7));
  damage.add({0, 0, 4, 4});
  damage.add({1, 1, 2, 2});  // inside the first: nothing more to convert
  auto regions = damage.take(7);
  ASSERT_TRUE(regions);
  EXPECT_EQ(*regions, (std::vector<CaptureRect>{{0, 0, 4, 4}}));
  EXPECT_EQ(damage.take(7), std::vector<CaptureRect>{});  // up to date
  EXPECT_FALSE(damage.take(8));
  damage.invalidate();
  EXPECT_FALSE(damage.take(7));
}

}  // namespace
}  // namespace pelorin::platform
