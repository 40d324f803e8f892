/*
 * Keeps the newest image of each tile and draws them into pooled pictures, repainting just the
 * tiles that changed since the same surface was last used. Each kept image gets a new number in
 * generations_, and contents_ records per surface which numbers it shows; a layout change must
 * therefore empty contents_. setRects changes the layout and starts a settling time in which store
 * turns away images of the wrong size. When one tile fills the whole picture, compose hands out
 * its image without drawing.
 */
#include "displays/tile_compositor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace pelorin {
namespace {

// Whole part of a coordinate; out-of-range values are pinned far outside
// any picture so the clipping below removes them, and nothing else overflows.
std::int64_t whole(double value) {
  constexpr double kFar = 1 << 30;
  // std::clamp would let NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(value)) return 0;
  return static_cast<std::int64_t>(std::clamp(value, -kFar, kFar));
}

// Copies or fills rows of one plane inside [0, planeWidthBytes) × [0, planeRows).
struct Span {
  std::int64_t dstRow;
  std::int64_t dstCol;
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t srcRow = 0;
  std::int64_t srcCol = 0;

  // Cuts the span to the plane, moving the source start along with it.
  bool clip(const video::Picture& picture, int plane) {
    if (dstRow < 0) {
      // The target start is zeroed last because both other values depend on it: a start of −4 with
      // 10 rows becomes source row 4, 6 rows and target row 0.
      srcRow -= dstRow;
      rows += dstRow;
      dstRow = 0;
    }
    if (dstCol < 0) {
      srcCol -= dstCol;
      cols += dstCol;
      dstCol = 0;
    }
    rows = std::min<std::int64_t>(rows, picture.planeRows(plane) - dstRow);
    cols = std::min<std::int64_t>(cols, picture.planeWidthBytes(plane) - dstCol);
    return rows > 0 && cols > 0;
  }
};

void fillPlane(video::Picture& picture, int plane, Span span, std::uint8_t value) {
  if (!span.clip(picture, plane)) return;
  std::uint8_t* row = picture.plane(plane) + span.dstRow * picture.stride(plane) + span.dstCol;
  for (std::int64_t k = 0; k < span.rows; ++k, row += picture.stride(plane)) {
    std::memset(row, value, static_cast<std::size_t>(span.cols));
  }
}

void copyPlane(const video::Picture& image, video::Picture& output, int plane, Span span) {
  // The span is cut to the output alone. Staying inside the source is up to the caller, which
  // limits rows and cols to the image's size.
  if (!span.clip(output, plane)) return;
  const std::uint8_t* from = image.plane(plane) + span.srcRow * image.stride(plane) + span.srcCol;
  std::uint8_t* to = output.plane(plane) + span.dstRow * output.stride(plane) + span.dstCol;
  for (std::int64_t k = 0; k < span.rows; ++k, from += image.stride(plane), to += output.stride(plane)) {
    std::memcpy(to, from, static_cast<std::size_t>(span.cols));
  }
}

}  // namespace

TileCompositor::TileCompositor(std::int64_t width, std::int64_t height, Rects rects, Environment environment)
    : width_(width),
      height_(height),
      rects_(std::move(rects)),
      latest_(rects_.size()),
      generations_(rects_.size(), 0),
      settling_(rects_.size(), false),
      environment_(std::move(environment)) {
  if (!environment_.uptime) {
    environment_.uptime = [] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now().time_since_epoch())
                                            .count());
    };
  }
  recompute();
}

void TileCompositor::recompute() {
  blackGaps_ = leavesGaps(rects_, width_, height_);
  soleTile_ = sole(rects_, width_, height_);
}

bool TileCompositor::leavesGaps(const Rects& rects, std::int64_t width, std::int64_t height) {
  // Compares summed areas, so the rectangles are expected not to overlap or leave the picture.
  // Three columns of 640 × 1080 add up to exactly 1920 × 1080: no gaps.
  std::int64_t covered = 0;
  for (const auto& rect : rects) {
    if (rect) covered += whole(rect->width * rect->height);
  }
  return covered < width * height;
}

std::optional<std::size_t> TileCompositor::sole(const Rects& rects, std::int64_t width, std::int64_t height) {
  std::optional<std::size_t> visible;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    if (!rects[i]) continue;
    if (visible) return std::nullopt;
    visible = i;
  }
  const Rect whole{0, 0, static_cast<double>(width), static_cast<double>(height)};
  if (visible && *rects[*visible] == whole) return visible;
  return std::nullopt;
}

bool TileCompositor::has(const video::Picture& picture, Size size) {
  return picture.width() == whole(size.width) && picture.height() == whole(size.height);
}

void TileCompositor::fill(video::Picture& picture, const Rect& rect) {
  std::int64_t x = evenFloored(whole(rect.minX()));
  std::int64_t y = evenFloored(whole(rect.minY()));
  std::int64_t w = evenFloored(whole(rect.width));
  std::int64_t h = whole(rect.height);
  // The chroma plane has half the rows but the same bytes per row, since each pair of chroma bytes
  // serves two pixels. That is why y and h are halved while x and w are not, and why x and w must
  // be even.
  fillPlane(picture, 0, {y, x, evenFloored(h), w}, video::Picture::kBlackLuma);
  fillPlane(picture, 1, {y / 2, x, h / 2, w}, video::Picture::kBlackChroma);
}

void TileCompositor::copy(const video::Picture& image, video::Picture& output, const Rect& rect) {
  std::int64_t x = evenFloored(whole(rect.minX()));
  std::int64_t y = whole(rect.minY());
  // The smallest of image, rectangle and remaining space wins, without scaling: an 800 × 600 image
  // in a 640 × 360 tile shows its top left 640 × 360.
  std::int64_t rows = std::min({std::int64_t{image.height()}, whole(rect.height), evenFloored(output.height() - y)});
  std::int64_t cols = evenFloored(std::min({std::int64_t{image.width()}, whole(rect.width), output.width() - x}));
  if (rows <= 0 || cols <= 0) return;
  y = evenFloored(y);
  copyPlane(image, output, 0, {y, x, evenFloored(rows), cols});
  if (rows >= 2) copyPlane(image, output, 1, {y / 2, x, rows / 2, cols});
}

std::shared_ptr<const video::Picture> TileCompositor::scaled(const video::Picture& image, Size size) {
  if (!scaler_) {
    // Without a scaler the result is null, and setRects then keeps the old image as it is. A
    // failed creation is tried again on the next call.
    if (!environment_.makeScaler) return nullptr;
    scaler_ = environment_.makeScaler();
    if (!scaler_) return nullptr;
  }
  std::int64_t w = whole(size.width);
  std::int64_t h = whole(size.height);
  if (w < 1 || h < 1 || w > INT32_MAX || h > INT32_MAX) return nullptr;
  return scaler_->scaled(image, static_cast<int>(w), static_cast<int>(h));
}

void TileCompositor::setRects(Rects rects) {
  if (rects.size() != rects_.size()) return;
  for (std::size_t j = 0; j < rects.size(); ++j) {
    if (!rects[j]) {
      // A hidden tile has no size to wait for. Its last image stays in latest_ for when it is
      // shown again.
      settling_[j] = false;
      continue;
    }
    if (rects_[j] && rects_[j]->size() == rects[j]->size()) continue;  // a move needs no settling
    settling_[j] = true;
    // The old image is stretched to the new size so that the tile stays filled until one of the
    // right size arrives.
    if (latest_[j] && !has(*latest_[j], rects[j]->size())) {
      if (auto resized = scaled(*latest_[j], rects[j]->size())) {
        latest_[j] = std::move(resized);
        generations_[j] = nextGeneration_++;
      }
    }
  }
  // One deadline serves all tiles, so a further layout change also prolongs the wait of those
  // still settling.
  settleDeadline_ = environment_.uptime() + kSettleWindow;
  // Replaced after the loop, which compares old sizes with new ones; recompute then needs the new
  // rectangles.
  rects_ = std::move(rects);
  recompute();
  if (soleTile_) pool_.reset();
  // Surfaces drawn for the old layout hold tiles in the wrong places, so matching numbers no
  // longer prove anything.
  contents_.clear();
}

bool TileCompositor::store(std::int64_t tile, PicturePtr image) {
  if (tile < 0 || tile >= static_cast<std::int64_t>(rects_.size()) || !image) return false;
  auto i = static_cast<std::size_t>(tile);
  const auto& rect = rects_[i];
  if (settling_[i] && rect && !has(*image, rect->size())) {
    // Once the deadline has passed, an image of another size is accepted after all and gets
    // cropped or framed in black, so the tile does not stay frozen.
    if (environment_.uptime() <= settleDeadline_) return false;  // an old-size image still in flight
  }
  if (settling_[i] && rect) settling_[i] = false;
  latest_[i] = std::move(image);
  generations_[i] = nextGeneration_++;
  // An image for a hidden tile is kept, but gives no reason to send a picture.
  return rect.has_value();
}

TileCompositor::PicturePtr TileCompositor::compose() {
  if (soleTile_ && latest_[*soleTile_] && has(*latest_[*soleTile_], {double(width_), double(height_)})) {
    return latest_[*soleTile_];
  }
  if (!pool_) {
    if (width_ < 1 || height_ < 1 || width_ > INT32_MAX || height_ > INT32_MAX) return nullptr;
    pool_ = video::PicturePool::make(static_cast<int>(width_), static_cast<int>(height_), kMinimumBufferCount);
    if (!pool_) return nullptr;
  }
  std::shared_ptr<video::Picture> output = pool_->take();
  if (!output) return nullptr;

  // What this surface already shows, when it was composed here before.
  auto known = contents_.find(output->surfaceID());
  const bool fresh = known == contents_.end();
  // Copied, because contents_ may be cleared before the end and its entry is overwritten.
  const std::vector<std::uint64_t> shows = fresh ? std::vector<std::uint64_t>{} : known->second;

  for (const auto& image : latest_) {
    if (image) {
      output->attachments = image->attachments;
      break;
    }
  }
  // The gaps lie outside the tile rectangles, so painting them once per surface lasts until the
  // layout changes.
  if (fresh && blackGaps_) output->fillBlack();

  for (std::size_t i = 0; i < rects_.size(); ++i) {
    if (!rects_[i]) continue;
    const Rect& rect = *rects_[i];
    if (const auto& image = latest_[i]) {
      // This surface already holds the same image in this place.
      if (!fresh && i < shows.size() && shows[i] == generations_[i]) continue;
      // Clears the border a smaller image leaves, where an earlier, larger one may still show.
      if (image->width() < whole(rect.width) || image->height() < whole(rect.height)) fill(*output, rect);
      copy(*image, *output, rect);
    } else if (fresh && !blackGaps_) {
      fill(*output, rect);
    }
  }

  // Bounds the map's growth. Forgetting surfaces costs no more than a full redraw on their next
  // use.
  if (contents_.size() >= kSurfaceLimit) contents_.clear();
  contents_[output->surfaceID()] = generations_;
  return output;
}

}  // namespace pelorin
