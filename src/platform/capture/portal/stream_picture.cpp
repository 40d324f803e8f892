/*
 * Turns one frame of a stream into NV12 and puts a pointer on it. A frame is converted straight
 * from mapped memory, whole through a buffer when it is scaled, or band by band when it is not.
 * The pointer is added afterwards: either its patch of the source is drawn on and converted again
 * over the finished picture, or it is drawn into the source for the length of a callback and then
 * undone. Both ways clip the pointer with the same rectangle code and use the caller's scratch
 * buffer, whose contents last for one call.
 */
#include "platform/capture/portal/stream_picture.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/capture/nv12_conversion.h"
#include "platform/capture/portal/stream_pointer.h"

namespace pelorin::platform {
namespace {

// 32 rows of 1080p are 240 KiB: read, they are still in the core's cache
// when their conversion reads them again. Even, so no chroma row is split.
constexpr int kBandRows = 32;

// Relaxed order is enough, as the count stands alone and publishes no other data.
std::atomic<std::uint64_t> copiedBytes{0};

// The last row counts its pixels without the padding up to the stride: 2 rows of 1920 pixels with
// a stride of 8192 take 8192 + 7680 = 15872 bytes.
std::size_t bytesOf(const PipeWireFrame& frame, int rows) {
  return rows <= 0 ? 0
                   : static_cast<std::size_t>(rows - 1) * static_cast<std::size_t>(frame.stride) +
                         static_cast<std::size_t>(frame.width) * 4;
}

}  // namespace

std::uint64_t streamPictureBytesCopied() { return copiedBytes.load(std::memory_order_relaxed); }

void countStreamPictureBytesCopied(std::uint64_t bytes) { copiedBytes.fetch_add(bytes, std::memory_order_relaxed); }

bool convertStreamPicture(const PipeWireFrame& frame, int width, int height, video::Picture& picture,
                          const CaptureRect& dest, std::vector<std::uint8_t>* kept, std::vector<std::uint8_t>& scratch) {
  // Clamped to the frame so that no conversion reads past its rows. Asked for 1920 of a frame 1280
  // wide, this converts 1280, and a `dest` 1920 wide then takes the scaled path.
  width = std::min(width, frame.width);
  height = std::min(height, frame.height);
  if (width <= 0 || height <= 0) return false;
  // With the pixels mapped and no copy wanted, the conversion reads the producer's memory itself,
  // so nothing is added to the copied bytes.
  if (frame.pixels && !kept) {
    convertToNV12(frame.pixels, frame.stride, width, height, picture, dest);
    return true;
  }
  const bool scaled = width != dest.width || height != dest.height;
  if (scaled) {
    // The scaler reads rows around each output row: the whole picture first.
    std::vector<std::uint8_t>& whole = kept ? *kept : scratch;
    whole.resize(bytesOf(frame, frame.height));
    if (!frame.copyRows(0, frame.height, whole.data())) return false;
    countStreamPictureBytesCopied(static_cast<std::uint64_t>(frame.width) * frame.height * 4);
    convertToNV12(whole.data(), frame.stride, width, height, picture, dest);
    return true;
  }
  const bool covers = dest.x == 0 && dest.y == 0 && dest.width == picture.width() && dest.height == picture.height();
  // Has to come before the bands, since it would erase what they have written.
  if (!covers) picture.fillBlack();
  if (kept) {
    kept->resize(bytesOf(frame, frame.height));
  } else {
    scratch.resize(bytesOf(frame, kBandRows));
  }
  // Runs over the frame's full height, not the clamped one, because `kept` has to hold every row.
  // At 1080 rows there are 33 full bands up to row 1056, then one of 24.
  for (int first = 0; first < frame.height; first += kBandRows) {
    const int rows = std::min(kBandRows, frame.height - first);
    std::uint8_t* band = kept ? kept->data() + static_cast<std::ptrdiff_t>(first) * frame.stride : scratch.data();
    // A failure here leaves the earlier bands in `picture` and in `kept`, so after false neither
    // is one whole frame.
    if (!frame.copyRows(first, rows, band)) return false;
    countStreamPictureBytesCopied(static_cast<std::uint64_t>(frame.width) * rows * 4);
    if (first < height) {
      convertRegionToNV12(band, frame.stride, width, std::min(rows, height - first), picture, dest.x, dest.y + first);
    }
  }
  picture.attachments = {1, 1, 1};  // BT.709 primaries, transfer and matrix
  return true;
}

namespace {

// The pointer's rectangle over a `width` × `height` picture, its edges
// widened to even ones when `even`; empty when it is off the picture.
CaptureRect pointerRect(int width, int height, const CursorBitmap& pointer, std::int64_t x, std::int64_t y, bool even) {
  // Clearing the lowest bit rounds down, and adding `round` first rounds up. With left 5 and width
  // 10, columns 5 to 15 become 4 to 16; without `even` both steps change nothing.
  const std::int64_t mask = even ? ~std::int64_t{1} : ~std::int64_t{0};
  const std::int64_t round = even ? 1 : 0;
  const std::int64_t left = x - pointer.hotX, top = y - pointer.hotY;
  const std::int64_t firstColumn = std::max<std::int64_t>(0, left) & mask;
  const std::int64_t firstRow = std::max<std::int64_t>(0, top) & mask;
  const std::int64_t endColumn = std::min<std::int64_t>(width, (left + pointer.width + round) & mask);
  const std::int64_t endRow = std::min<std::int64_t>(height, (top + pointer.height + round) & mask);
  if (pointer.width <= 0 || pointer.height <= 0 || pointer.pixels.empty() || endColumn <= firstColumn ||
      endRow <= firstRow) {
    return {};
  }
  return {static_cast<int>(firstColumn), static_cast<int>(firstRow), static_cast<int>(endColumn - firstColumn),
          static_cast<int>(endRow - firstRow)};
}

// Copies `rect` of `from` into `to`, rows `fromStride` and `toStride` apart.
void copyRect(const std::uint8_t* from, std::ptrdiff_t fromStride, std::uint8_t* to, std::ptrdiff_t toStride,
              int width, int height) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(to + row * toStride, from + row * fromStride, static_cast<std::size_t>(width) * 4);
  }
}

}  // namespace

void drawPointerOver(const std::uint8_t* pixels, std::ptrdiff_t stride, int width, int height, video::Picture& picture,
                     const CaptureRect& dest, const CursorBitmap& pointer, std::int64_t x, std::int64_t y,
                     std::vector<std::uint8_t>& scratch) {
  // Widened to even edges: the chroma of each two by two block is
  // converted whole.
  const CaptureRect rect = pointerRect(width, height, pointer, x, y, true);
  if (rect.width <= 0) return;
  const std::ptrdiff_t patchStride = static_cast<std::ptrdiff_t>(rect.width) * 4;
  scratch.resize(static_cast<std::size_t>(patchStride) * rect.height);
  copyRect(pixels + rect.y * stride + rect.x * 4, stride, scratch.data(), patchStride, rect.width, rect.height);
  // The patch has its own origin, so the hot spot moves by the rectangle's corner: x 105 over a
  // patch starting at column 100 is drawn at 5.
  drawStreamPointer(scratch.data(), patchStride, rect.width, rect.height, pointer, x - rect.x, y - rect.y);
  convertRegionToNV12(scratch.data(), patchStride, rect.width, rect.height, picture, dest.x + rect.x, dest.y + rect.y);
}

void withPointerDrawn(std::uint8_t* pixels, std::ptrdiff_t stride, int width, int height, const CursorBitmap& pointer,
                      std::int64_t x, std::int64_t y, std::vector<std::uint8_t>& scratch,
                      const std::function<void()>& use) {
  // Not widened, because no chroma is converted here: what is saved is just the part of the
  // pointer's rectangle that lies on the picture.
  const CaptureRect rect = pointerRect(width, height, pointer, x, y, false);
  if (rect.width <= 0) {
    use();
    return;
  }
  const std::ptrdiff_t savedStride = static_cast<std::ptrdiff_t>(rect.width) * 4;
  scratch.resize(static_cast<std::size_t>(savedStride) * rect.height);
  std::uint8_t* under = pixels + rect.y * stride + rect.x * 4;
  copyRect(under, stride, scratch.data(), savedStride, rect.width, rect.height);
  drawStreamPointer(pixels, stride, width, height, pointer, x, y);
  // `use` has to be finished with the pixels when it returns, as the pointer is taken out of them
  // right after.
  use();
  copyRect(scratch.data(), savedStride, under, stride, rect.width, rect.height);
}

}  // namespace pelorin::platform
