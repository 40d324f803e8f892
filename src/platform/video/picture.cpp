/*
 * Allocates NV12 pictures as one aligned block each and recycles them through a pool. A picture
 * from take carries a deleter that puts it back on the pool's free list. That list lives in a
 * Shared block which the deleter reaches through a weak reference, so pictures may outlive the
 * pool and come back on another thread.
 */
#include "platform/video/picture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace pelorin::video {
namespace {

constexpr int kMaxSide = 16384;

// Rounds up to the next multiple of the alignment: 64 stays 64, while 100 becomes 163 / 64 = 2
// blocks, or 128.
std::ptrdiff_t aligned(std::size_t bytes) {
  return static_cast<std::ptrdiff_t>((bytes + Picture::kAlignment - 1) / Picture::kAlignment * Picture::kAlignment);
}

std::uint32_t nextSurfaceID() {
  static std::atomic<std::uint32_t> next{1};
  std::uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);  // after wrapping
  return id;
}

}  // namespace

void Picture::Free::operator()(std::uint8_t* data) const { std::free(data); }

Picture::Picture(int width, int height)
    : width_(width),
      height_(height),
      lumaStride_(aligned(static_cast<std::size_t>(width))),
      chromaStride_(aligned(static_cast<std::size_t>(2 * ((width + 1) / 2)))),
      surfaceID_(nextSurfaceID()) {}

std::unique_ptr<Picture> Picture::make(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return nullptr;
  std::unique_ptr<Picture> picture(new Picture(width, height));
  std::size_t bytes = picture->lumaBytes() +
                      static_cast<std::size_t>(picture->chromaStride_) * static_cast<std::size_t>((height + 1) / 2);
  // Encoders may read a little past the last row with wide loads.
  bytes += kAlignment;
  // std::aligned_alloc wants a size that is a multiple of the alignment, hence the second
  // rounding; its memory is released with std::free, as Free does.
  auto* data = static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, aligned(bytes)));
  if (data == nullptr) return nullptr;
  picture->data_.reset(data);
  return picture;
}

void Picture::fillBlack() {
  // Goes row by row over the visible bytes, leaving the padding up to the stride as it was.
  for (int row = 0; row < planeRows(0); ++row) std::memset(plane(0) + row * stride(0), kBlackLuma, planeWidthBytes(0));
  for (int row = 0; row < planeRows(1); ++row) std::memset(plane(1) + row * stride(1), kBlackChroma, planeWidthBytes(1));
}

PicturePool::PicturePool(int width, int height)
    : width_(width), height_(height), shared_(std::make_shared<Shared>()) {}

std::unique_ptr<PicturePool> PicturePool::make(int width, int height, int minimumCount) {
  std::unique_ptr<PicturePool> pool(new PicturePool(width, height));
  for (int i = 0; i < minimumCount; ++i) {
    auto picture = Picture::make(width, height);
    if (!picture) return nullptr;
    pool->shared_->free.push_back(std::move(picture));
  }
  // With no pictures made in advance, a trial one still proves the size valid.
  if (minimumCount < 1 && !Picture::make(width, height)) return nullptr;
  return pool;
}

PicturePool::~PicturePool() {
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
  shared_->free.clear();
}

std::shared_ptr<Picture> PicturePool::take() {
  std::unique_ptr<Picture> picture;
  {
    // The lock covers the list only; a new picture is allocated outside it.
    std::lock_guard lock(shared_->mutex);
    if (!shared_->free.empty()) {
      picture = std::move(shared_->free.back());
      shared_->free.pop_back();
    }
  }
  if (!picture) picture = Picture::make(width_, height_);
  if (!picture) return nullptr;
  // Pictures still out when the pool goes are freed by their last holder.
  std::weak_ptr<Shared> home = shared_;
  // The open flag matters when lock succeeds while the pool is being destroyed: the picture is
  // then freed instead of joining a list already cleared.
  return std::shared_ptr<Picture>(picture.release(), [home](Picture* returned) {
    std::unique_ptr<Picture> owned(returned);
    if (auto shared = home.lock()) {
      std::lock_guard lock(shared->mutex);
      if (shared->open) shared->free.push_back(std::move(owned));
    }
  });
}

}  // namespace pelorin::video
