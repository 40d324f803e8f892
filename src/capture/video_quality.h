#pragma once
// The picture format of a casting session: a named size with its bit rate
// and frame rate. A quality is identified by its name alone.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/receiver_limits.h"

namespace pelorin {

// The pixels of a 1920 × 1080 picture.
inline constexpr std::int64_t kFullHDPixels = 1920 * 1080;

struct VideoQuality {
  std::string rawValue;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t bitRate = 0;
  std::int64_t frameRate = 0;

  // Equality is by name only.
  bool operator==(const VideoQuality& other) const { return rawValue == other.rawValue; }
  const std::string& id() const { return rawValue; }

  static std::optional<VideoQuality> fromRawValue(const std::string& rawValue);
  // A preset of exactly this size, or a custom size; nothing outside
  // 640…1920 × 360…1080 or for odd sizes.
  static std::optional<VideoQuality> fromSize(std::int64_t width, std::int64_t height);

  // A smaller quality that fits the receiver, or nothing (never for 4K).
  std::optional<VideoQuality> fitted(const ReceiverLimits& limits) const;
  // "16:9", "16:10", "≈ 16:9"…
  std::string aspectRatio() const;

  // Stored as its name.
  Json::Value toJson() const { return rawValue; }
  // Throws std::runtime_error("Unsupported video resolution") for a name that
  // gives no quality, or a value that is not a string.
  static VideoQuality fromJson(const Json::Value& json);

  static const std::vector<VideoQuality>& featured();
  static const std::vector<VideoQuality>& otherFormats();
  static const std::vector<VideoQuality>& ultraHD();
  // featured then otherFormats: the presets up to 1920×1080.
  static const std::vector<VideoQuality>& allCases();
};

}  // namespace pelorin

template <>
struct std::hash<pelorin::VideoQuality> {
  std::size_t operator()(const pelorin::VideoQuality& q) const { return std::hash<std::string>()(q.rawValue); }
};
