/*
 * Turns a style, a main tile and a set of hidden tiles into rectangles: frames gives them in
 * picture pixels, and desktopFrames then places displays of differing point sizes along the edges
 * their picture tiles share. Tile choices pass through tileList and effectiveMain, so a main tile
 * that is hidden or out of range still leaves something to draw. allSizes runs frames over the
 * possible arrangements to collect tile sizes. An arrangement goes to and from JSON, and decode
 * rejects the whole value if one part is malformed.
 */
#include "displays/tile_arrangement.h"

#include <algorithm>

namespace pelorin {
namespace {

Rect rect(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
          static_cast<double>(height)};
}

// Strict comparisons keep tiles that meet just at a corner apart. In a grid of four, tile 3
// therefore takes its x from tile 2 and its y from tile 1, and tile 0 has no direct say.
bool overlapsVertically(const Rect& a, const Rect& b) { return a.minY() < b.maxY() && a.maxY() > b.minY(); }
bool overlapsHorizontally(const Rect& a, const Rect& b) { return a.minX() < b.maxX() && a.maxX() > b.minX(); }

// One pass of desktopFrames along one axis: each tile starts where its
// neighbours before it on that axis end, measured in their own point sizes.
std::map<std::int64_t, double> chain(const std::map<std::int64_t, Rect>& frames,
                                     const std::map<std::int64_t, Size>& sizes, bool horizontal) {
  std::vector<std::int64_t> order;
  for (const auto& [tile, frame] : frames) order.push_back(tile);
  auto start = [&](std::int64_t tile) {
    return horizontal ? frames.at(tile).minX() : frames.at(tile).minY();
  };
  // A tile's position is read from neighbours already in placed, so they must come first. A
  // neighbour of positive extent that ends where this tile starts also starts before it, hence
  // sorting by start is enough.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return start(a) < start(b); });
  std::map<std::int64_t, double> placed;
  for (std::int64_t tile : order) {
    const Rect& t = frames.at(tile);
    double at = 0;
    for (const auto& [other, r] : frames) {
      auto found = placed.find(other);
      if (found == placed.end()) continue;
      // Exact comparison of doubles works here because frames builds the edges from whole numbers.
      bool touches = horizontal ? r.maxX() == t.minX() && overlapsVertically(r, t)
                                : r.maxY() == t.minY() && overlapsHorizontally(r, t);
      if (!touches) continue;
      double extent = horizontal ? sizes.at(other).width : sizes.at(other).height;
      // The farthest end among touching neighbours wins; a tile without such a neighbour stays at
      // 0. If tile 0 is 1280 points wide, the tile to its right starts at 1280, whatever its pixel
      // position was.
      at = std::max(at, found->second + extent);
    }
    placed[tile] = at;
  }
  return placed;
}

}  // namespace

std::string_view TileArrangement::rawValue(Style style) {
  switch (style) {
    case Style::even: return "even";
    case Style::focus: return "focus";
    case Style::full: return "full";
  }
  return "even";
}

std::optional<TileArrangement::Style> TileArrangement::styleFromRawValue(std::string_view text) {
  // Searching through rawValue keeps the spellings in one place, so both directions agree.
  for (Style style : allStyles) {
    if (rawValue(style) == text) return style;
  }
  return std::nullopt;
}

std::vector<std::int64_t> TileArrangement::shown(std::int64_t count) const {
  std::vector<std::int64_t> tiles;
  for (std::int64_t tile = 0; tile < count; ++tile) {
    if (!hidden.contains(tile)) tiles.push_back(tile);
  }
  return tiles;
}

std::int64_t TileArrangement::clampedMain(std::int64_t count) const {
  // The inner max keeps the upper bound from falling below 0, which std::clamp does not allow. A
  // count of 0 gives tile 0.
  return std::clamp<std::int64_t>(main, 0, std::max<std::int64_t>(count - 1, 0));
}

std::vector<std::int64_t> TileArrangement::tileList(std::int64_t count) const {
  auto tiles = shown(count);
  // With all tiles hidden the main one is drawn anyway, so the list is never empty and callers may
  // use front().
  if (tiles.empty()) tiles.push_back(clampedMain(count));
  return tiles;
}

std::int64_t TileArrangement::effectiveMain(std::int64_t count) const {
  auto tiles = tileList(count);
  std::int64_t clamped = clampedMain(count);
  // A hidden main gives way to the lowest shown tile: with four tiles, main 2 and hidden {0, 2},
  // the list is {1, 3} and the result is 1.
  return std::find(tiles.begin(), tiles.end(), clamped) != tiles.end() ? clamped : tiles.front();
}

std::map<std::int64_t, Rect> TileArrangement::frames(std::int64_t count, std::int64_t width,
                                                     std::int64_t height) const {
  std::vector<std::int64_t> drawn = tileList(count);
  std::int64_t mainTile = effectiveMain(count);
  if (style == Style::full) drawn = {mainTile};

  std::map<std::int64_t, Rect> result;
  // With a single drawn tile, focus falls through to the code below, which gives that tile the
  // whole picture.
  if (style == Style::focus && drawn.size() >= 2) {
    // The main tile takes two thirds of the width, and the others stack in the remaining column.
    // For four tiles in 1920 × 1080, main is 1280 × 1080 and the others are 640 × 360 at x 1280
    // and y 0, 360 and 720.
    std::int64_t m = evenFloored(2 * width / 3);
    result[mainTile] = rect(0, 0, m, height);
    auto others = static_cast<std::int64_t>(drawn.size()) - 1;
    std::int64_t c = evenFloored(width - m);
    std::int64_t r = evenFloored(height / others);
    std::int64_t i = 0;
    for (std::int64_t tile : drawn) {
      if (tile == mainTile) continue;
      result[tile] = rect(m, i * r, c, r);
      ++i;
    }
    return result;
  }

  auto n = static_cast<std::int64_t>(drawn.size());
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t tile = drawn[static_cast<std::size_t>(k)];
    // Four tiles form two rows of two, filled row by row: in 1920 × 1080, k = 3 lands at (960,
    // 540). Two or three become columns of full height, so hiding one of four gives columns 640
    // wide. Rounding down may leave a strip uncovered.
    if (n == 1) {
      result[tile] = rect(0, 0, evenFloored(width), evenFloored(height));
    } else if (n == 4) {
      std::int64_t a = evenFloored(width / 2);
      std::int64_t b = evenFloored(height / 2);
      result[tile] = rect(k % 2 == 1 ? a : 0, (k / 2) * b, a, b);
    } else {
      std::int64_t c = evenFloored(width / n);
      result[tile] = rect(k * c, 0, c, evenFloored(height));
    }
  }
  return result;
}

bool TileArrangement::enlarged(std::int64_t tile, std::int64_t count) const {
  return style != Style::even && tile == effectiveMain(count);
}

void TileArrangement::toggleHidden(std::int64_t tile, std::int64_t count) {
  if (hidden.erase(tile) > 0) {
    // Full draws a single tile, so a tile brought back would usually stay out of sight; focus
    // makes room for it.
    if (style == Style::full) style = Style::focus;
    return;
  }
  if (shown(count).size() >= 2) hidden.insert(tile);
}

std::vector<Size> TileArrangement::allSizes(std::int64_t count, std::int64_t width, std::int64_t height) {
  std::vector<std::set<std::int64_t>> subsets{{}};
  for (std::int64_t tile = 0; tile < count; ++tile) {
    // The size is taken before appending so that the loop does not visit its own additions. Each
    // tile doubles the list: four tiles give 16 subsets.
    auto built = subsets.size();
    for (std::size_t i = 0; i < built; ++i) {
      auto with = subsets[i];
      with.insert(tile);
      subsets.push_back(std::move(with));
    }
  }
  std::vector<Size> sizes;
  for (Style style : allStyles) {
    for (std::int64_t mainTile = 0; mainTile < count; ++mainTile) {
      for (const auto& subset : subsets) {
        // Hiding all tiles draws the main one alone, the same as hiding all but main, so this
        // subset adds no new size.
        if (static_cast<std::int64_t>(subset.size()) == count) continue;
        TileArrangement arrangement{style, mainTile, subset};
        for (const auto& [tile, frame] : arrangement.frames(count, width, height)) {
          if (std::find(sizes.begin(), sizes.end(), frame.size()) == sizes.end()) sizes.push_back(frame.size());
        }
      }
    }
  }
  std::stable_sort(sizes.begin(), sizes.end(),
                   [](Size a, Size b) { return a.width * a.height > b.width * b.height; });
  return sizes;
}

std::map<std::int64_t, Rect> TileArrangement::desktopFrames(
    std::int64_t count, std::int64_t width, std::int64_t height, DisplayPosition position,
    const std::function<Size(std::int64_t)>& points) const {
  auto pictureFrames = frames(count, width, height);
  std::map<std::int64_t, Size> sizes;
  // Hidden tiles need a size too, since they are placed in the row beyond the group.
  for (std::int64_t tile = 0; tile < count; ++tile) sizes[tile] = points(tile);

  auto xs = chain(pictureFrames, sizes, true);
  auto ys = chain(pictureFrames, sizes, false);

  std::map<std::int64_t, Rect> result;
  // Bounding box of the drawn displays; the hidden row starts at its outer edge.
  std::optional<Rect> united;
  for (const auto& [tile, frame] : pictureFrames) {
    Rect placed{xs[tile], ys[tile], sizes[tile].width, sizes[tile].height};
    result[tile] = placed;
    united = united ? united->united(placed) : placed;
  }
  Rect u = united.value_or(Rect{});

  auto onEdge = [&](const Rect& r) {
    switch (position) {
      case DisplayPosition::left: return r.minX() == u.minX();
      case DisplayPosition::right: return r.maxX() == u.maxX();
      case DisplayPosition::above: return r.minY() == u.minY();
      case DisplayPosition::below: return r.maxY() == u.maxY();
    }
    return false;
  };
  // The hidden row lines up with a display that really lies on the outer edge: the leftmost one,
  // or the topmost of those equally far left.
  std::optional<Rect> anchor;
  for (const auto& [tile, r] : result) {
    if (!onEdge(r)) continue;
    if (!anchor || r.minX() < anchor->minX() || (r.minX() == anchor->minX() && r.minY() < anchor->minY())) {
      anchor = r;
    }
  }
  Rect a = anchor.value_or(u);

  // Widths add up for each position. On the left the row grows leftwards, otherwise rightwards:
  // beyond a right edge at 1920, two hidden displays 960 wide start at 1920 and 2880.
  double offset = 0;
  for (std::int64_t tile = 0; tile < count; ++tile) {
    if (pictureFrames.contains(tile)) continue;
    Size s = sizes[tile];
    Point origin;
    switch (position) {
      case DisplayPosition::left: origin = {u.minX() - offset - s.width, a.minY()}; break;
      case DisplayPosition::right: origin = {u.maxX() + offset, a.minY()}; break;
      case DisplayPosition::above: origin = {a.minX() + offset, u.minY() - s.height}; break;
      case DisplayPosition::below: origin = {a.minX() + offset, u.maxY()}; break;
    }
    result[tile] = {origin.x, origin.y, s.width, s.height};
    offset += s.width;
  }
  return result;
}

Json::Value TileArrangement::json() const {
  Json::Value value(Json::objectValue);
  value["style"] = std::string(rawValue(style));
  value["main"] = Json::Int64(main);
  Json::Value tiles(Json::arrayValue);
  for (std::int64_t tile : hidden) tiles.append(Json::Int64(tile));
  value["hidden"] = tiles;
  return value;
}

std::optional<TileArrangement> TileArrangement::decode(const Json::Value& value) {
  // Must come before the lookups, because looking up a member by name needs an object. A missing
  // member then reads as null and fails the type checks.
  if (!value.isObject()) return std::nullopt;
  const Json::Value& style = value["style"];
  const Json::Value& mainTile = value["main"];
  const Json::Value& hidden = value["hidden"];
  if (!style.isString() || !mainTile.isInt64() || !hidden.isArray()) return std::nullopt;
  auto decodedStyle = styleFromRawValue(style.asString());
  if (!decodedStyle) return std::nullopt;
  TileArrangement arrangement{*decodedStyle, mainTile.asInt64(), {}};
  for (const Json::Value& tile : hidden) {
    if (!tile.isInt64()) return std::nullopt;
    arrangement.hidden.insert(tile.asInt64());
  }
  return arrangement;
}

TileLayout::TileLayout(std::int64_t count, std::int64_t width, std::int64_t height)
    : count(std::find(std::begin(counts), std::end(counts), count) != std::end(counts) ? count : 1),
      width(width),
      height(height) {}

Point TileLayout::desktopOffset(std::int64_t tile, Size tileSize) const {
  // Tiles fill the two columns row by row: tile 3 at 960 × 540 sits at (960, 540).
  std::int64_t columns = count == 1 ? 1 : 2;
  return {static_cast<double>(tile % columns) * tileSize.width,
          static_cast<double>(tile / columns) * tileSize.height};
}

}  // namespace pelorin
