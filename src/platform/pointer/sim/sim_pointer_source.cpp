#include "platform/pointer/sim/sim_pointer_source.h"

#include <utility>

namespace pelorin::platform {

std::optional<DisplayPoint> SimPointerSource::location() {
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

}  // namespace pelorin::platform
