#pragma once
// Values that the model's tests build over and over: a picture quality by its
// stored name, a TV of either kind on a documentation address, and the
// process the model takes as the program's own.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "capture/video_quality.h"
#include "cast/cast_device.h"

namespace pelorin::testing {

inline constexpr std::int64_t kOwnProcess = 4242;

inline VideoQuality quality(const std::string& name) { return *VideoQuality::fromRawValue(name); }

inline CastDevice castTV(const std::string& id, std::optional<std::string> model = std::nullopt) {
  return CastDevice{id, id, "192.0.2.1", 8009, std::move(model), CastDevice::Kind::cast};
}

inline CastDevice airPlayTV(const std::string& id) {
  return CastDevice{"airplay:" + id, id, "192.0.2.2", 7000, "AppleTV11,1", CastDevice::Kind::airplay};
}

}  // namespace pelorin::testing
