/*
 * Combines two feeds under one lock: the streams' reports of the pointer, and the displays'
 * corners. location() adds them when asked, so a moved display counts without a new report.
 */
#include "platform/pointer/portal/portal_pointer.h"

#include <utility>

namespace pelorin::platform {

void PortalPointer::followDisplays(std::shared_ptr<DisplayServer> displays) {
  {
    std::lock_guard lock(mutex_);
    if (following_) return;
    following_ = true;
  }
  // Called with the lock released, because readPlaces takes the same mutex.
  readPlaces(displays ? displays.get() : currentDisplayServer().get());
  // The registered callback must not keep this object alive. The object has to be owned by a
  // shared_ptr for this to work.
  std::weak_ptr<PortalPointer> weak = weak_from_this();
  registerDisplayReconfigurationCallback([weak, displays](DisplayId, std::uint32_t flags) {
    // Every changed display is announced first: one read per change.
    if (!(flags & kDisplayBeginConfiguration)) return;
    if (auto self = weak.lock()) self->readPlaces(displays ? displays.get() : currentDisplayServer().get());
  });
}

void PortalPointer::readPlaces(DisplayServer* displays) {
  std::map<DisplayId, DisplayPoint> corners;
  if (auto list = displays ? displays->onlineDisplayInfos() : std::nullopt) {
    for (const DisplayInfo& info : *list) {
      if (info.active) corners[info.id] = {info.bounds.x, info.bounds.y};
    }
  }
  // Locked for the swap alone, so a slow display query does not hold up the streams. An unreadable
  // list leaves no corners, and location() falls back to the stream's origin.
  std::lock_guard lock(mutex_);
  corners_ = std::move(corners);
}

void PortalPointer::update(const void* stream, const Place& place, DisplayPoint position,
                           std::optional<DisplayPoint> hotSpot, int width, int height,
                           const std::vector<std::uint32_t>* pixels) {
  std::lock_guard lock(mutex_);
  stream_ = stream;
  place_ = place;
  position_ = position;
  if (hotSpot && !(*hotSpot == hotSpot_)) {
    hotSpot_ = *hotSpot;
    if (image_) image_->hotSpot = hotSpot_;
  }
  if (!pixels) return;
  // Empty or refused pixels clear the image.
  image_ = PointerImage::make(width, height, hotSpot_, *pixels, ++serial_);
}

void PortalPointer::hide(const void* stream) {
  std::lock_guard lock(mutex_);
  if (stream != stream_) return;
  stream_ = nullptr;
  // The image stays, so a later update without pixels can show it again.
  position_.reset();
}

std::optional<DisplayPoint> PortalPointer::location() {
  std::lock_guard lock(mutex_);
  if (!position_) return std::nullopt;
  DisplayPoint corner = place_.origin;
  // A display at (1920, 0) with the pointer at (100, 50) gives (2020, 50).
  if (auto known = corners_.find(place_.display); place_.display != 0 && known != corners_.end()) {
    corner = known->second;
  }
  return DisplayPoint{corner.x + position_->x, corner.y + position_->y};
}

std::optional<PointerImage> PortalPointer::image() {
  std::lock_guard lock(mutex_);
  if (!position_) return std::nullopt;
  return image_;
}

// Wayland lets no program move the pointer.
bool PortalPointer::warp(DisplayPoint) { return false; }

}  // namespace pelorin::platform
