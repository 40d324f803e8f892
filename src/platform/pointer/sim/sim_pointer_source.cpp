/*
 * Keeps a pointer entirely in memory: setters and accepted warps write the place that later reads
 * return. One mutex guards the place, the image, the refusal flag and the warp list, while the
 * read counters are atomics bumped before it is taken.
 */
#include "platform/pointer/sim/sim_pointer_source.h"

#include <utility>

namespace pelorin::platform {

std::optional<DisplayPoint> SimPointerSource::location() {
  locationReads_.fetch_add(1);
  std::lock_guard lock(mutex_);
  return location_;
}

std::optional<PointerImage> SimPointerSource::image() {
  imageReads_.fetch_add(1);
  std::lock_guard lock(mutex_);
  return image_;
}

void SimPointerSource::setLocation(std::optional<DisplayPoint> location) {
  std::lock_guard lock(mutex_);
  location_ = location;
}

void SimPointerSource::setImage(std::optional<PointerImage> image) {
  std::lock_guard lock(mutex_);
  image_ = std::move(image);
}

bool SimPointerSource::warp(DisplayPoint location) {
  std::lock_guard lock(mutex_);
  // A refused warp leaves both the place and the list unchanged.
  if (refuseWarps_) return false;
  warps_.push_back(location);
  location_ = location;
  return true;
}

void SimPointerSource::refuseWarps(bool refuse) {
  std::lock_guard lock(mutex_);
  refuseWarps_ = refuse;
}

std::vector<DisplayPoint> SimPointerSource::warps() const {
  std::lock_guard lock(mutex_);
  return warps_;
}

}  // namespace pelorin::platform
