/*
 * Derives display sizes from a session's tiles: the arrangement gives a tile's picture size,
 * readability turns that into a raster, and VirtualScreen turns the raster into points.
 * desktopFrames hands these point sizes back to the arrangement to place the displays, while
 * pointSizes ranks the sizes a tile's display may need.
 */
#include "displays/tile_plan.h"

#include <algorithm>

namespace pelorin {

namespace {

// Tile j's size in `drawn` (the plan's picture frames), else among `equals`
// (made once, when first needed).
Size sizeIn(const TilePlan& plan, std::int64_t tile, const std::map<std::int64_t, Rect>& drawn,
            std::optional<std::map<std::int64_t, Rect>>& equals) {
  const Size whole{static_cast<double>(plan.width), static_cast<double>(plan.height)};
  if (tile < 0 || tile >= plan.count) return whole;
  if (auto found = drawn.find(tile); found != drawn.end()) return found->second.size();
  // A default arrangement is even with nothing hidden, so an undrawn tile gets the size it would
  // have among equals: 960 × 540 for four tiles in 1920 × 1080. The caller holds the map, so
  // further undrawn tiles reuse it.
  if (!equals) equals = TileArrangement{}.frames(plan.count, plan.width, plan.height);
  if (auto found = equals->find(tile); found != equals->end()) return found->second.size();
  return whole;
}

VirtualScreen::Raster rasterOf(const TilePlan& plan, Size size) {
  return plan.readability.layout(static_cast<std::int64_t>(size.width), static_cast<std::int64_t>(size.height));
}

}  // namespace

Size TilePlan::size(std::int64_t tile) const {
  std::optional<std::map<std::int64_t, Rect>> equals;
  return sizeIn(*this, tile, arrangement.frames(count, width, height), equals);
}

VirtualScreen::Raster TilePlan::raster(std::int64_t tile) const { return rasterOf(*this, size(tile)); }

std::int64_t TilePlan::mainTile() const {
  // No tile is enlarged in this style, so the stored main is ignored and the first drawn tile
  // counts.
  if (arrangement.style == TileArrangement::Style::even) return arrangement.tileList(count).front();
  return arrangement.effectiveMain(count);
}

std::vector<std::optional<Rect>> TilePlan::pictureFrames() const {
  auto drawn = arrangement.frames(count, width, height);
  std::vector<std::optional<Rect>> result;
  for (std::int64_t tile = 0; tile < count; ++tile) {
    auto found = drawn.find(tile);
    result.push_back(found == drawn.end() ? std::nullopt : std::optional<Rect>(found->second));
  }
  return result;
}

std::map<std::int64_t, Rect> TilePlan::desktopFrames(DisplayPosition position) const {
  // The picture frames once for every tile's size.
  const auto drawn = arrangement.frames(count, width, height);
  std::optional<std::map<std::int64_t, Rect>> equals;
  return arrangement.desktopFrames(count, width, height, position, [&](std::int64_t tile) {
    auto points = VirtualScreen::points(rasterOf(*this, sizeIn(*this, tile, drawn, equals)));
    return Size{static_cast<double>(points.width), static_cast<double>(points.height)};
  });
}

std::vector<VirtualScreen::PointSize> TilePlan::allPointSizes() const {
  std::vector<VirtualScreen::PointSize> sizes;
  for (Size tile : TileArrangement::allSizes(count, width, height)) {
    for (auto points : VirtualScreen::pointSizes(static_cast<std::int64_t>(tile.width),
                                                 static_cast<std::int64_t>(tile.height))) {
      if (points.width < 160 || points.height < 90) continue;
      if (std::find(sizes.begin(), sizes.end(), points) == sizes.end()) sizes.push_back(points);
    }
  }
  std::stable_sort(sizes.begin(), sizes.end(), [](auto a, auto b) { return a.area() > b.area(); });
  return sizes;
}

std::vector<VirtualScreen::PointSize> TilePlan::pointSizes(std::int64_t tile) const {
  auto all = allPointSizes();
  auto preferred = VirtualScreen::points(raster(tile));
  // Doubled because HiDPI uses two pixels per point in each direction: a 1920 × 1080 picture needs
  // at least 960 × 540 points.
  auto covers = [this](VirtualScreen::PointSize s) { return 2 * s.width >= width && 2 * s.height >= height; };
  if (!covers(preferred) && !all.empty()) {
    // The list runs from largest to smallest area, so searching from the back finds the smallest
    // size that covers the picture. If none does, the largest is taken.
    auto smallest = std::find_if(all.rbegin(), all.rend(), covers);
    preferred = smallest != all.rend() ? *smallest : all.front();
  }
  std::vector<VirtualScreen::PointSize> result{preferred};
  for (auto s : all) {
    // Skipping preferred keeps it from appearing twice, as it already leads the list.
    if (s != preferred) result.push_back(s);
  }
  return result;
}

}  // namespace pelorin
