#pragma once
// Joins the newest image of every tile into one TV picture. Runs on the
// capture queue; no locks.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "displays/geometry.h"
#include "platform/video/picture.h"
#include "platform/video/picture_scaler.h"

namespace pelorin {

class TileCompositor final {
 public:
  using Rects = std::vector<std::optional<Rect>>;
  using PicturePtr = std::shared_ptr<const video::Picture>;

  struct Environment {
    // System uptime in nanoseconds.
    std::function<std::uint64_t()> uptime;
    // Made on first use; without one a tile is never rescaled.
    std::function<std::unique_ptr<video::PictureScaler>()> makeScaler;
  };

  // Images of the old size are refused this long after a size change.
  static constexpr std::uint64_t kSettleWindow = 700'000'000;
  static constexpr int kMinimumBufferCount = 4;
  // The surface map is emptied when it holds this many surfaces.
  static constexpr std::size_t kSurfaceLimit = 16;

  // One rectangle per tile (absent for a hidden tile), in picture pixels.
  TileCompositor(std::int64_t width, std::int64_t height, Rects rects, Environment environment);

  // Ignored unless there is one rectangle per tile.
  void setRects(Rects rects);
  // True when a picture should now be considered: the image was kept and
  // the tile is visible.
  bool store(std::int64_t tile, PicturePtr image);
  // The joined picture; nothing when no output buffer could be had.
  PicturePtr compose();

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  const Rects& rects() const { return rects_; }
  bool blackGaps() const { return blackGaps_; }
  std::optional<std::size_t> soleTile() const { return soleTile_; }
  bool hasPool() const { return pool_ != nullptr; }

  static bool leavesGaps(const Rects& rects, std::int64_t width, std::int64_t height);
  static std::optional<std::size_t> sole(const Rects& rects, std::int64_t width, std::int64_t height);
  static bool has(const video::Picture& picture, Size size);
  // Paints the rectangle black, at even positions and sizes; whatever lies
  // outside the picture is left out.
  static void fill(video::Picture& picture, const Rect& rect);
  // Copies the image into the rectangle, cropped at the rectangle and at the
  // picture's edges.
  static void copy(const video::Picture& image, video::Picture& output, const Rect& rect);

 private:
  std::shared_ptr<const video::Picture> scaled(const video::Picture& image, Size size);
  void recompute();

  std::int64_t width_;
  std::int64_t height_;
  Rects rects_;
  std::vector<PicturePtr> latest_;
  std::vector<std::uint64_t> generations_;
  std::uint64_t nextGeneration_ = 1;
  std::map<std::uint32_t, std::vector<std::uint64_t>> contents_;
  std::unique_ptr<video::PicturePool> pool_;
  bool blackGaps_ = false;
  std::optional<std::size_t> soleTile_;
  std::vector<bool> settling_;
  std::uint64_t settleDeadline_ = 0;
  std::unique_ptr<video::PictureScaler> scaler_;
  Environment environment_;
};

}  // namespace pelorin
