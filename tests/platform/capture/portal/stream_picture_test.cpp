// A stream's picture into the encoder's NV12 picture: read once from the
// producer's shared-memory file, the copy kept only when asked for, and the
// pointer drawn over it giving the bytes of a whole picture drawn on.
#include "platform/capture/portal/stream_picture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "platform/capture/nv12_conversion.h"
#include "platform/capture/portal/stream_pointer.h"

namespace pelorin::platform {
namespace {

// Each test turns seeded noise into NV12 twice: once by convertToNV12 over plain memory, with any
// pointer drawn in first, and once by the path under test, and the two must agree. SharedFile
// lends a frame its descriptor and closes it, so it has to outlive the conversion. The counter of
// copied bytes runs on across calls, so only differences of it mean anything. The size of the
// scratch vector shows how much passed through memory, and withPointerDrawn has to put back what
// it drew.
std::vector<std::uint8_t> noise(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> pixels(bytes);
  for (auto& byte : pixels) {
    // Unsigned arithmetic wraps by definition. The top byte is taken because the low bits of such
    // a sequence repeat quickly: with an odd factor and an odd increment the lowest one merely
    // alternates.
    seed = seed * 1664525u + 1013904223u;
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return pixels;
}

// Only the visible bytes of each row are taken, since what lies between a row's width and its
// stride is no part of the picture and may differ.
std::vector<std::uint8_t> bytesOf(const video::Picture& picture) {
  std::vector<std::uint8_t> bytes;
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < picture.planeRows(plane); ++row) {
      const std::uint8_t* line = picture.plane(plane) + row * picture.stride(plane);
      bytes.insert(bytes.end(), line, line + picture.planeWidthBytes(plane));
    }
  }
  return bytes;
}

// A producer's buffer: a memfd holding `pixels` at `offset`.
class SharedFile {
 public:
  // Nothing is written before `offset`, so that part reads as zeros, and the file ends with the
  // last byte of `pixels`. A constructor cannot use ASSERT, which returns, hence EXPECT.
  SharedFile(const std::vector<std::uint8_t>& pixels, std::int64_t offset) : fd_(::memfd_create("picture", 0)) {
    EXPECT_EQ(::pwrite(fd_, pixels.data(), pixels.size(), offset), static_cast<ssize_t>(pixels.size()));
  }
  ~SharedFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

TEST(StreamPicture, AFileIsReadOnceIntoTheConversionAndKeptOnlyWhenAskedFor) {
  const struct {
    const char* name;
    int width, height, padding, pictureWidth, pictureHeight;
    bool keep;
  } cases[] = {
      {"1080p, bands of rows", 1920, 1080, 0, 1920, 1080, false},
      {"kept", 1920, 1080, 0, 1920, 1080, true},
      {"padded rows, odd height, bars", 250, 75, 24, 300, 100, true},
      {"scaled down", 640, 360, 8, 320, 180, false},
      {"scaled and kept", 640, 360, 0, 320, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Padding makes a row longer than its pixels: the 250 pixel case has 250 * 4 + 24 = 1024 bytes
    // a row, of which 1000 are picture.
    const std::ptrdiff_t stride = c.width * 4 + c.padding;
    const auto pixels = noise(static_cast<std::size_t>(stride) * c.height, 3);
    // 4160 is not a multiple of the page size, which mmap demands of its offset, so the picture
    // starts inside a page.
    const std::int64_t offset = 4096 + 64;
    SharedFile file(pixels, offset);
    PipeWireFrame frame;
    frame.width = c.width;
    frame.height = c.height;
    frame.stride = stride;
    frame.fd = file.fd();
    frame.offset = offset;
    const CaptureRect dest = fittedRect(c.width, c.height, c.pictureWidth, c.pictureHeight, true);

    auto expected = video::Picture::make(c.pictureWidth, c.pictureHeight);
    convertToNV12(pixels.data(), stride, c.width, c.height, *expected, dest);
    auto picture = video::Picture::make(c.pictureWidth, c.pictureHeight);
    std::vector<std::uint8_t> kept, scratch;
    const std::uint64_t before = streamPictureBytesCopied();
    ASSERT_TRUE(convertStreamPicture(frame, c.width, c.height, *picture, dest, c.keep ? &kept : nullptr, scratch));
    EXPECT_EQ(bytesOf(*picture), bytesOf(*expected));
    EXPECT_EQ(picture->attachments, (video::ColorAttachments{1, 1, 1}));
    // One copy of the picture's pixels, whether kept or passing through.
    EXPECT_EQ(streamPictureBytesCopied() - before, static_cast<std::uint64_t>(c.width) * c.height * 4);
    if (c.keep) {
      // The kept copy has the producer's stride, but its last row may end without padding: 1024 *
      // 74 + 1000 = 76776 bytes are enough for the padded case.
      ASSERT_GE(kept.size(), static_cast<std::size_t>(stride) * (c.height - 1) + c.width * 4);
      for (int row = 0; row < c.height; ++row) {
        ASSERT_TRUE(std::equal(pixels.begin() + row * stride, pixels.begin() + row * stride + c.width * 4,
                               kept.begin() + row * stride))
            << row;
      }
    } else if (dest.width == c.width && dest.height == c.height) {
      // Only a band of rows passes through our memory (the scaler reads
      // the whole picture).
      EXPECT_LT(scratch.size(), pixels.size() / 2);
    }

    // Pixels already in memory are converted where they are: no copy.
    PipeWireFrame mapped = frame;
    // The offset is still 4160 while `pixels` points at the first row itself, so the bytes agree
    // below only if the offset is left out for memory.
    mapped.fd = -1;
    mapped.pixels = pixels.data();
    auto direct = video::Picture::make(c.pictureWidth, c.pictureHeight);
    const std::uint64_t beforeDirect = streamPictureBytesCopied();
    ASSERT_TRUE(convertStreamPicture(mapped, c.width, c.height, *direct, dest, nullptr, scratch));
    EXPECT_EQ(streamPictureBytesCopied(), beforeDirect);
    EXPECT_EQ(bytesOf(*direct), bytesOf(*expected));
  }
}

TEST(StreamPicture, AFileShorterThanItsPictureIsNotRead) {
  // That is 2560 bytes where 40 rows need 10240. Reading a mapping in pages wholly past the file's
  // end would raise SIGBUS, so the size has to be checked first.
  const auto pixels = noise(64 * 4 * 10, 4);
  SharedFile file(pixels, 0);
  PipeWireFrame frame;
  frame.width = 64;
  frame.height = 40;  // the file holds 10 rows
  frame.stride = 64 * 4;
  frame.fd = file.fd();
  auto picture = video::Picture::make(64, 40);
  std::vector<std::uint8_t> kept, scratch;
  EXPECT_FALSE(convertStreamPicture(frame, 64, 40, *picture, {0, 0, 64, 40}, &kept, scratch));
  // No pixels were ever set in this frame, so without the descriptor it has no source left.
  frame.fd = -1;
  EXPECT_FALSE(convertStreamPicture(frame, 64, 40, *picture, {0, 0, 64, 40}, nullptr, scratch));
}

// A 24 × 20 pointer, half transparent at its edges, over a noisy picture.
CursorBitmap pointer() {
  CursorBitmap bitmap{24, 20, 5, 7, {}};
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) {
      const bool edge = x == 0 || y == 0 || x == bitmap.width - 1 || y == bitmap.height - 1;
      // Inside, the added value is at most 22 * 3 + 18 = 84, so a carry out of the low byte
      // reaches the next one but never the alpha, which stays 0xFF.
      bitmap.pixels.push_back(edge ? 0x80402010u : 0xFF00C0FFu + static_cast<std::uint32_t>(x * 3 + y));
    }
  }
  return bitmap;
}

TEST(StreamPicture, ThePointerOverAConversionGivesTheBytesOfAWholePictureDrawnOn) {
  constexpr int kWidth = 120, kHeight = 66;
  const std::ptrdiff_t stride = kWidth * 4 + 16;
  const auto pixels = noise(static_cast<std::size_t>(stride) * kHeight, 9);
  const CursorBitmap bitmap = pointer();
  // Hot-spot places: odd and even, over each edge and corner, off the picture.
  const std::pair<std::int64_t, std::int64_t> places[] = {
      {40, 30}, {41, 31}, {0, 0}, {3, 2}, {kWidth - 1, kHeight - 1}, {kWidth + 2, 20}, {60, kHeight + 6},
      {-18, -12}, {-100, 10}, {INT32_MAX, INT32_MIN}};
  // The whole picture, and the same with bars around it.
  const struct {
    int pictureWidth, pictureHeight;
    CaptureRect dest;
  } pictures[] = {{kWidth, kHeight, {0, 0, kWidth, kHeight}}, {kWidth + 40, kHeight + 10, {20, 4, kWidth, kHeight}}};
  for (const auto& target : pictures) {
    for (const auto& [x, y] : places) {
      SCOPED_TRACE(::testing::Message() << x << "," << y << " in " << target.pictureWidth);
      auto drawn = pixels;
      drawStreamPointer(drawn.data(), stride, kWidth, kHeight, bitmap, x, y);
      auto expected = video::Picture::make(target.pictureWidth, target.pictureHeight);
      convertToNV12(drawn.data(), stride, kWidth, kHeight, *expected, target.dest);

      auto picture = video::Picture::make(target.pictureWidth, target.pictureHeight);
      convertToNV12(pixels.data(), stride, kWidth, kHeight, *picture, target.dest);
      std::vector<std::uint8_t> scratch;
      // Four pixels share one chroma pair, so the NV12 picture alone cannot tell what lies under a
      // partly covered block; the source pixels are passed in again for that.
      drawPointerOver(pixels.data(), stride, kWidth, kHeight, *picture, target.dest, bitmap, x, y, scratch);
      EXPECT_EQ(bytesOf(*picture), bytesOf(*expected));
      // Only the pointer's rectangle was copied.
      EXPECT_LE(scratch.size(), static_cast<std::size_t>(bitmap.width + 2) * (bitmap.height + 2) * 4);
    }
  }
}

TEST(StreamPicture, APointerDrawnForAScaledConversionLeavesTheKeptPictureAsItWas) {
  constexpr int kWidth = 90, kHeight = 50;
  const auto pixels = noise(static_cast<std::size_t>(kWidth) * kHeight * 4, 12);
  const CursorBitmap bitmap = pointer();
  for (const auto& [x, y] : {std::pair<std::int64_t, std::int64_t>{30, 20}, {88, 48}, {-10, -2}, {400, 0}}) {
    SCOPED_TRACE(::testing::Message() << x << "," << y);
    auto expected = pixels;
    drawStreamPointer(expected.data(), kWidth * 4, kWidth, kHeight, bitmap, x, y);
    auto kept = pixels;
    std::vector<std::uint8_t> scratch;
    // Shows that the callback ran, even at (400, 0) where no pointer pixel meets the picture;
    // otherwise the comparison inside it could be skipped unseen.
    bool used = false;
    withPointerDrawn(kept.data(), kWidth * 4, kWidth, kHeight, bitmap, x, y, scratch, [&] {
      used = true;
      EXPECT_EQ(kept, expected);
    });
    EXPECT_TRUE(used);
    EXPECT_EQ(kept, pixels);
  }
}

}  // namespace
}  // namespace pelorin::platform
