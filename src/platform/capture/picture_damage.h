#pragma once
// What each picture of a capture's pool misses of the source since it was
// last filled, so that a grab converts only what changed into the picture it
// reuses (pooled pictures keep their pixels). Pictures are told apart by
// their surface id.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/capture/capture_service.h"

namespace pelorin::platform {

class PictureDamage {
 public:
  // Past this many rectangles a picture's damage becomes their bounding box.
  static constexpr std::size_t kMostRectangles = 8;

  // Every picture is converted whole at its next use (the source, its
  // placement or the picture size changed).
  void invalidate() { pictures_.clear(); }

  // A part of the source changed since the last grab.
  void add(const CaptureRect& rect);

  // What to convert into picture `surface` now, after which it is up to
  // date; nothing when it must be converted whole (not seen since the
  // last invalidation).
  std::optional<std::vector<CaptureRect>> take(std::uint32_t surface);

 private:
  std::map<std::uint32_t, std::vector<CaptureRect>> pictures_;
};

}  // namespace pelorin::platform
