#pragma once
// Video pictures in NV12: bi-planar 4:2:0, video range, a luma plane then
// one plane of interleaved Cb/Cr at half the height. Rows start 64-byte
// aligned and strides are multiples of 64, so an FFmpeg encoder can take the
// planes as they are (AVFrame data/linesize, AV_PIX_FMT_NV12).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace pelorin::video {

// Colour description carried with a picture, as ISO/IEC 23091-2 code points
// (the numbers FFmpeg's AVColorPrimaries, AVColorTransferCharacteristic and
// AVColorSpace use). 2 is "unspecified".
struct ColorAttachments {
  int primaries = 2;
  int transfer = 2;
  int matrix = 2;
  bool operator==(const ColorAttachments&) const = default;
};

class Picture {
 public:
  static constexpr std::size_t kAlignment = 64;
  static constexpr std::uint8_t kBlackLuma = 16;
  static constexpr std::uint8_t kBlackChroma = 128;

  // Nothing for a size below 1 × 1 or above 16384 × 16384.
  static std::unique_ptr<Picture> make(int width, int height);

  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }

  // Plane 0: luma, width bytes by height rows. Plane 1: Cb/Cr pairs,
  // 2 × ⌈width / 2⌉ bytes by ⌈height / 2⌉ rows.
  std::uint8_t* plane(int index) { return data_.get() + (index == 0 ? 0 : lumaBytes()); }
  const std::uint8_t* plane(int index) const { return data_.get() + (index == 0 ? 0 : lumaBytes()); }
  std::ptrdiff_t stride(int index) const { return index == 0 ? lumaStride_ : chromaStride_; }
  int planeWidthBytes(int index) const { return index == 0 ? width_ : 2 * ((width_ + 1) / 2); }
  int planeRows(int index) const { return index == 0 ? height_ : (height_ + 1) / 2; }

  // Stays with the memory for its whole life, also across recycling in a
  // pool, so a consumer can tell which buffer it is looking at. Never 0.
  std::uint32_t surfaceID() const { return surfaceID_; }

  ColorAttachments attachments;

  bool hasSize(int width, int height) const { return width_ == width && height_ == height; }
  // Paints the whole picture black (Y 16, Cb and Cr 128).
  void fillBlack();

 private:
  struct Free {
    void operator()(std::uint8_t* data) const;
  };

  Picture(int width, int height);
  std::size_t lumaBytes() const { return static_cast<std::size_t>(lumaStride_) * static_cast<std::size_t>(height_); }

  int width_;
  int height_;
  std::ptrdiff_t lumaStride_;
  std::ptrdiff_t chromaStride_;
  std::uint32_t surfaceID_;
  std::unique_ptr<std::uint8_t, Free> data_;
};

// Pictures of one size, recycled: a picture handed out goes back to the pool
// when its last reference is dropped (on any thread), keeping its pixels, so
// the next taker finds what it last showed. The pool keeps at least the
// minimum count allocated and makes more while all are in use.
class PicturePool {
 public:
  // Nothing when the size is not a valid picture size.
  static std::unique_ptr<PicturePool> make(int width, int height, int minimumCount);
  ~PicturePool();

  // Nothing only when memory cannot be had. The most recently returned picture first.
  std::shared_ptr<Picture> take();

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Shared {
    std::mutex mutex;
    bool open = true;
    std::vector<std::unique_ptr<Picture>> free;
  };

  PicturePool(int width, int height);

  int width_;
  int height_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pelorin::video
