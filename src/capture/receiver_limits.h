#pragma once
// What a Cast receiver accepts, as its ANSWER states it; 0 or false = unknown.
#include <json/value.h>

#include <cstdint>
#include <optional>

namespace pelorin {

struct ReceiverLimits {
  std::int64_t maxWidth = 0;
  std::int64_t maxHeight = 0;
  double maxFrameRate = 0;
  double maxPixelsPerSecond = 0;
  std::int64_t maxBitRate = 0;
  std::int64_t displayWidth = 0;
  std::int64_t displayHeight = 0;
  bool refusedUltraHD = false;

  bool operator==(const ReceiverLimits&) const = default;

  // All eight keys, always written. Nothing when a figure is not finite: JSON
  // cannot hold it, and a record that fails to read back loses the TV's
  // limits and its 4K refusal.
  std::optional<Json::Value> toJson() const;
  // Any subset of the keys; a key of the wrong type gives nothing.
  static std::optional<ReceiverLimits> fromJson(const Json::Value& json);
};

}  // namespace pelorin
