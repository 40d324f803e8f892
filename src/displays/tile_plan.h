#pragma once
// One session's tiles: count, picture size, arrangement and text size, and
// the display sizes derived from them.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "displays/display_position.h"
#include "displays/display_readability.h"
#include "displays/geometry.h"
#include "displays/tile_arrangement.h"
#include "displays/virtual_screen.h"

namespace pelorin {

struct TilePlan {
  std::int64_t count = 1;
  std::int64_t width = 0;
  std::int64_t height = 0;
  TileArrangement arrangement;
  DisplayReadability readability;

  bool operator==(const TilePlan&) const = default;

  // Tile j's picture size; a hidden tile keeps its size among equals; a
  // number outside the tiles gets the whole picture.
  Size size(std::int64_t tile) const;
  VirtualScreen::Raster raster(std::int64_t tile) const;
  // The tile whose display becomes the main display when the TV is asked to be.
  std::int64_t mainTile() const;
  // One entry per tile; nothing for a tile that is not drawn.
  std::vector<std::optional<Rect>> pictureFrames() const;
  std::map<std::int64_t, Rect> desktopFrames(DisplayPosition position) const;
  // Every point size any tile could need, at least 160 × 90, largest area first.
  std::vector<VirtualScreen::PointSize> allPointSizes() const;
  // The sizes tile j's display is created with: first one whose HiDPI pixels
  // cover the whole picture, then every other size once. Needs a picture of
  // at least 160 × 90.
  std::vector<VirtualScreen::PointSize> pointSizes(std::int64_t tile) const;
};

}  // namespace pelorin
