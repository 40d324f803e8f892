/*
 * Reads the header of a dump once, in the constructor, and decodes a pixel when at() is asked for
 * it. The object holds its own copy of the bytes. Callers check valid() first, because at() tests
 * neither the coordinates nor the offset.
 */
#pragma once
// A screen dump in XWD form (as `xwd -silent -root` writes it), three or
// four bytes a pixel (true colour), read pixel by pixel.
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelorin::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

class Xwd {
 public:
  explicit Xwd(const std::string& data) : data_(data) {
    // Shorter data leaves the defaults; a bitsPerPixel_ of 0 then makes valid() false.
    if (data_.size() < 100) return;
    const std::uint32_t headerSize = field(0);
    width_ = static_cast<int>(field(4));
    height_ = static_cast<int>(field(5));
    lsbFirst_ = field(7) == 0;
    bitsPerPixel_ = static_cast<int>(field(11));
    bytesPerLine_ = field(12);
    masks_[0] = field(14), masks_[1] = field(15), masks_[2] = field(16);
    // The pixels come after the header and a colour map of 12 bytes an entry.
    offset_ = headerSize + std::size_t{field(19)} * 12;
  }
  bool valid() const {
    return (bitsPerPixel_ == 24 || bitsPerPixel_ == 32) && width_ > 0 && bytesPerLine_ >= pixelBytes() * width_ && offset_ + std::size_t{bytesPerLine_} * height_ <= data_.size();
  }
  int width() const { return width_; }
  int height() const { return height_; }
  std::uint32_t pixelBytes() const { return static_cast<std::uint32_t>(bitsPerPixel_ / 8); }
  Rgb at(int x, int y) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + offset_ + std::size_t{bytesPerLine_} * y + pixelBytes() * x;
    std::uint32_t v = 0;
    for (std::uint32_t i = 0; i < pixelBytes(); ++i) {
      // With the most significant byte first, byte 0 of a three-byte pixel moves up 16 bits.
      v |= std::uint32_t{p[i]} << 8 * (lsbFirst_ ? i : pixelBytes() - 1 - i);
    }
    // A mask of 0xff00 gives shift 8 and mask 0xff; a mask of 0 gives 0.
    auto channel = [&](std::uint32_t mask) {
      int shift = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++shift;
      return static_cast<int>((v >> shift) & mask);
    };
    return {channel(masks_[0]), channel(masks_[1]), channel(masks_[2])};
  }

 private:
  // Header words are big-endian whatever byte order the pixels have.
  std::uint32_t field(int index) const {
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data()) + 4 * index;
    return std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
  }

  std::string data_;
  int width_ = 0, height_ = 0, bitsPerPixel_ = 0;
  bool lsbFirst_ = true;
  std::uint32_t bytesPerLine_ = 0;
  std::uint32_t masks_[3] = {};
  std::size_t offset_ = 0;
};

}  // namespace pelorin::testing
