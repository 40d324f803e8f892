#pragma once
// How one, two or four screens share the TV picture, and where their
// displays sit on the desktop. Pure values; no platform call.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "displays/display_position.h"
#include "displays/geometry.h"

namespace pelorin {

struct TileArrangement {
  // In the order allSizes visits them.
  enum class Style { even, focus, full };
  static constexpr Style allStyles[] = {Style::even, Style::focus, Style::full};

  Style style = Style::even;
  // Clamped to the tiles where used; stored as the user chose it.
  std::int64_t main = 0;
  // Not checked against the count: numbers beyond it are ignored.
  std::set<std::int64_t> hidden;

  bool operator==(const TileArrangement&) const = default;

  static std::string_view rawValue(Style style);
  static std::optional<Style> styleFromRawValue(std::string_view text);

  // Tiles 0 … count − 1 not hidden, ascending.
  std::vector<std::int64_t> shown(std::int64_t count) const;
  // Tile number → rectangle in picture pixels, for every drawn tile.
  std::map<std::int64_t, Rect> frames(std::int64_t count, std::int64_t width, std::int64_t height) const;
  bool enlarged(std::int64_t tile, std::int64_t count) const;
  // Hides or shows the tile; the last shown tile stays shown.
  void toggleHidden(std::int64_t tile, std::int64_t count);
  // Every tile size any arrangement of this count can produce, largest area first.
  static std::vector<Size> allSizes(std::int64_t count, std::int64_t width, std::int64_t height);
  // Tile number → rectangle in desktop points for every tile 0 … count − 1 (count ≥ 1):
  // displays touch where their tiles touch; hidden tiles form a row beyond the
  // group on the position side. Relative to the group.
  std::map<std::int64_t, Rect> desktopFrames(std::int64_t count, std::int64_t width, std::int64_t height,
                                             DisplayPosition position,
                                             const std::function<Size(std::int64_t)>& points) const;

  // The tiles drawn when nothing else is: the shown tiles, or the clamped main.
  std::vector<std::int64_t> tileList(std::int64_t count) const;
  std::int64_t clampedMain(std::int64_t count) const;
  std::int64_t effectiveMain(std::int64_t count) const;

  // {"style": …, "main": …, "hidden": […]}.
  Json::Value json() const;
  // Nothing when a member is missing or of the wrong type, or the style is unknown.
  // Values are not range-checked.
  static std::optional<TileArrangement> decode(const Json::Value& value);
};

// The screen count and picture size of a session.
struct TileLayout {
  // The screen counts offered for Cast TVs.
  static constexpr std::int64_t counts[] = {1, 2, 4};

  std::int64_t count = 1;
  std::int64_t width = 0;
  std::int64_t height = 0;

  TileLayout() = default;
  // A count not in counts becomes 1.
  TileLayout(std::int64_t count, std::int64_t width, std::int64_t height);

  bool operator==(const TileLayout&) const = default;

  // The tile's cell in a grid of two columns (one for a single screen).
  Point desktopOffset(std::int64_t tile, Size tileSize) const;
};

}  // namespace pelorin
