#include "platform/pointer/portal/portal_pointer.h"

namespace pelorin::platform {

void PortalPointer::update(DisplayPoint origin, DisplayPoint position, std::optional<DisplayPoint> hotSpot, int width,
                           int height, const std::vector<std::uint32_t>* pixels) {
  std::lock_guard lock(mutex_);
  location_ = DisplayPoint{origin.x + position.x, origin.y + position.y};
  if (hotSpot && !(*hotSpot == hotSpot_)) {
    hotSpot_ = *hotSpot;
    if (image_) image_->hotSpot = hotSpot_;
  }
  if (!pixels) return;
  image_ = PointerImage::make(width, height, hotSpot_, *pixels, ++serial_);
}

void PortalPointer::hide() {
  std::lock_guard lock(mutex_);
  location_.reset();
}

std::optional<DisplayPoint> PortalPointer::location() {
  std::lock_guard lock(mutex_);
  return location_;
}

std::optional<PointerImage> PortalPointer::image() {
  std::lock_guard lock(mutex_);
  if (!location_) return std::nullopt;
  return image_;
}

// Wayland lets no program move the pointer.
bool PortalPointer::warp(DisplayPoint) { return false; }

}  // namespace pelorin::platform
