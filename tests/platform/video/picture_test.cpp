/*
 * Checks the memory layout of pictures and their reuse through a pool. A picture has a luma plane
 * and an interleaved chroma plane of half the size, rounded up, both with aligned rows. A pool
 * hands out shared pointers; dropping the last one makes the picture available again, from
 * whichever thread that happens, and a picture still held stays valid after its pool is gone.
 */
#include "platform/video/picture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace pelorin::video {
namespace {

TEST(Picture, PlanesAreAlignedForEncoders) {
  // The odd sizes test the rounding: 641 by 361 needs 181 chroma rows of 642 bytes, and a single
  // pixel still needs one whole Cb and Cr pair.
  const std::pair<int, int> sizes[] = {{1920, 1080}, {1366, 768}, {641, 361}, {1, 1}};
  for (auto [width, height] : sizes) {
    auto picture = Picture::make(width, height);
    ASSERT_TRUE(picture) << width << "x" << height;
    for (int plane = 0; plane < 2; ++plane) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(picture->plane(plane)) % Picture::kAlignment, 0u);
      EXPECT_EQ(picture->stride(plane) % static_cast<std::ptrdiff_t>(Picture::kAlignment), 0);
      EXPECT_GE(picture->stride(plane), picture->planeWidthBytes(plane));
    }
    EXPECT_EQ(picture->planeRows(1), (height + 1) / 2);
    EXPECT_EQ(picture->planeWidthBytes(1), (width + 1) / 2 * 2);
    // The chroma plane follows the luma plane without overlapping it.
    EXPECT_GE(picture->plane(1), picture->plane(0) + picture->stride(0) * height);
    picture->fillBlack();
    // The last byte of each plane is looked at, which a fill that stops short would miss. Black is
    // 16 in luma and 128 in chroma.
    EXPECT_EQ(picture->plane(0)[(height - 1) * picture->stride(0) + width - 1], 16);
    EXPECT_EQ(picture->plane(1)[(picture->planeRows(1) - 1) * picture->stride(1) + picture->planeWidthBytes(1) - 1], 128);
  }
  for (auto [width, height] : {std::pair{0, 10}, {10, 0}, {-2, 10}, {16385, 10}}) {
    EXPECT_EQ(Picture::make(width, height), nullptr);
  }
  // Both temporaries live until the whole expression ends, so the two surfaces exist at the same
  // time.
  EXPECT_NE(Picture::make(2, 2)->surfaceID(), Picture::make(2, 2)->surfaceID());
}

TEST(PicturePool, RecyclesPicturesWithTheirPixels) {
  auto pool = PicturePool::make(64, 32, 2);
  ASSERT_TRUE(pool);
  auto first = pool->take();
  first->plane(0)[5] = 200;
  const auto id = first->surfaceID();
  first.reset();
  auto again = pool->take();
  EXPECT_EQ(again->surfaceID(), id);
  // Old pixels stay in a recycled picture, so whoever takes one must overwrite what it shows.
  EXPECT_EQ(again->plane(0)[5], 200);

  // More than the minimum while all are in use; each one distinct.
  std::vector<std::shared_ptr<Picture>> held{again};
  // With again that makes six pictures in use from a pool made for two.
  for (int i = 0; i < 5; ++i) held.push_back(pool->take());
  std::set<std::uint32_t> ids;
  for (const auto& picture : held) ids.insert(picture->surfaceID());
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(PicturePool::make(0, 32, 4), nullptr);
}

TEST(PicturePool, PicturesReturnFromOtherThreadsAndOutliveThePool) {
  auto pool = PicturePool::make(320, 180, 4);
  std::vector<std::thread> encoders;
  for (int i = 0; i < 4; ++i) {
    // The picture is taken on the test's thread when the lambda is made; only its return happens
    // on the other thread.
    encoders.emplace_back([picture = pool->take()]() mutable {
      picture->plane(0)[0] = 1;
      picture.reset();
    });
  }
  // Each picture goes straight back, so takes and returns here overlap with the returns from the
  // threads.
  for (int i = 0; i < 100; ++i) pool->take();
  for (auto& thread : encoders) thread.join();
  auto survivor = pool->take();
  pool.reset();
  survivor->plane(0)[0] = 2;  // still valid; freed by its last holder
}

}  // namespace
}  // namespace pelorin::video
