#include "displays/tile_plan.h"

#include <algorithm>

namespace pelorin {

Size TilePlan::size(std::int64_t tile) const {
  if (tile < 0 || tile >= count) return {static_cast<double>(width), static_cast<double>(height)};
  auto drawn = arrangement.frames(count, width, height);
  if (auto found = drawn.find(tile); found != drawn.end()) return found->second.size();
  auto equals = TileArrangement{}.frames(count, width, height);
  if (auto found = equals.find(tile); found != equals.end()) return found->second.size();
  return {static_cast<double>(width), static_cast<double>(height)};
}

VirtualScreen::Raster TilePlan::raster(std::int64_t tile) const {
  Size s = size(tile);
  return readability.layout(static_cast<std::int64_t>(s.width), static_cast<std::int64_t>(s.height));
}

std::int64_t TilePlan::mainTile() const {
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
  return arrangement.desktopFrames(count, width, height, position, [this](std::int64_t tile) {
    auto points = VirtualScreen::points(raster(tile));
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
  auto covers = [this](VirtualScreen::PointSize s) { return 2 * s.width >= width && 2 * s.height >= height; };
  if (!covers(preferred) && !all.empty()) {
    auto smallest = std::find_if(all.rbegin(), all.rend(), covers);
    preferred = smallest != all.rend() ? *smallest : all.front();
  }
  std::vector<VirtualScreen::PointSize> result{preferred};
  for (auto s : all) {
    if (s != preferred) result.push_back(s);
  }
  return result;
}

}  // namespace pelorin
