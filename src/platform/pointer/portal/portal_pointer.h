#pragma once
// The pointer on a Wayland desktop, as the screen-cast streams describe it
// beside their pictures (the portal's cursor metadata): a Wayland program
// cannot ask the compositor where the pointer is. The capture streams feed
// it; the pointer overlay reads it. Nothing is known while no stream runs
// with pointer metadata, and the pointer cannot be moved from here.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/pointer/pointer_source.h"

namespace pelorin::platform {

class PortalPointer final : public PointerSource {
 public:
  // From a stream whose top-left corner lies at `origin` on the desktop: the
  // hot spot at `position` in stream pixels; a new image when `pixels` is
  // given (premultiplied ARGB, width × height; empty: no pointer image).
  void update(DisplayPoint origin, DisplayPoint position, std::optional<DisplayPoint> hotSpot, int width, int height,
              const std::vector<std::uint32_t>* pixels);
  // The pointer left every stream.
  void hide();

  std::optional<DisplayPoint> location() override;
  std::optional<PointerImage> image() override;
  bool warp(DisplayPoint location) override;

 private:
  std::mutex mutex_;
  std::optional<DisplayPoint> location_;
  std::optional<PointerImage> image_;
  DisplayPoint hotSpot_;
  std::uint64_t serial_ = 0;
};

}  // namespace pelorin::platform
