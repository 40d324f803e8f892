#pragma once
// The user's choices for one TV, and the serial of its virtual screens.
#include <json/value.h>

#include <cstdint>
#include <optional>

#include "capture/video_quality.h"
#include "displays/display_position.h"
#include "displays/display_readability.h"
#include "displays/tile_arrangement.h"
#include "model/cast_mode.h"

namespace pelorin {

struct DeviceProfile {
  CastMode mode = CastMode::screen;
  VideoQuality quality;
  DisplayReadability readability;
  DisplayPosition placement = DisplayPosition::right;
  bool mainDisplay = false;
  std::uint32_t serial = 0;
  std::int64_t screens = 1;
  TileArrangement arrangement;

  // Qualities compare by name alone.
  bool operator==(const DeviceProfile&) const = default;

  // A quality above 1920 × 1080 travels as "fullHD1080" plus "ultraHD": true.
  Json::Value json() const;
  // Nothing when a required member is missing or a member is of the wrong
  // kind or out of range (a serial outside 0 … 4,294,967,295 included).
  static std::optional<DeviceProfile> decode(const Json::Value& value);
};

// More than 1920 × 1080.
bool isAboveFullHD(const VideoQuality& quality);

}  // namespace pelorin
