#pragma once
// The text size of the TV screens, in percent, snapped to six steps.
#include <array>
#include <cstdint>
#include <optional>

#include <json/value.h>

#include "displays/virtual_screen.h"

namespace pelorin {

class DisplayReadability {
 public:
  static constexpr std::array<std::int64_t, 6> steps = {100, 115, 130, 150, 175, 200};

  // The nearest step; of two equally near, the smaller.
  explicit DisplayReadability(std::int64_t percent = 100);

  static DisplayReadability space() { return DisplayReadability(100); }
  static DisplayReadability largeText() { return DisplayReadability(200); }

  std::int64_t percent() const { return percent_; }
  bool operator==(const DisplayReadability&) const = default;

  // The mode of a tile of that pixel size: itself at 100 %, else HiDPI with
  // even point sizes of at least 2.
  VirtualScreen::Raster layout(std::int64_t width, std::int64_t height) const;

  // Saved as the bare percent.
  Json::Value json() const { return Json::Value(Json::Int64(percent_)); }
  // An integer is snapped; the text "largeText" is 200 and any other text 100;
  // anything else is nothing.
  static std::optional<DisplayReadability> decode(const Json::Value& value);

 private:
  std::int64_t percent_;
};

}  // namespace pelorin
