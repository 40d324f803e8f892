#pragma once
#include <optional>
#include <string_view>

namespace pelorin {

// The audio codec of a session; stored settings use the raw value.
enum class AudioCodec { aac, opus };

constexpr std::string_view rawValue(AudioCodec codec) { return codec == AudioCodec::opus ? "opus" : "aac"; }

inline std::optional<AudioCodec> audioCodec(std::string_view raw) {
  if (raw == "aac") return AudioCodec::aac;
  if (raw == "opus") return AudioCodec::opus;
  return std::nullopt;
}

}  // namespace pelorin
