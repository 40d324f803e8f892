#pragma once
// The pointer on a Wayland desktop, as the screen-cast streams describe it
// beside their pictures (the portal's cursor metadata): a Wayland program
// cannot ask the compositor where the pointer is. The capture streams feed
// it; the pointer overlay reads it. Nothing is known while no stream runs
// with pointer metadata, and the pointer cannot be moved from here.
//
// A stream gives the pointer in its own pixels. The location is that place
// on the stream's display where the display service has the display (the
// main display's corner at (0, 0), as on X11), so it follows screens the
// user or the session moves while the stream runs; the compositor's own
// coordinates start at the layout's corner instead, which moves with every
// screen placed left of or above the others.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/pointer/pointer_source.h"

namespace pelorin::platform {

class PortalPointer final : public PointerSource, public std::enable_shared_from_this<PortalPointer> {
 public:
  // Where a stream's pictures lie.
  struct Place {
    // The display the stream shows; 0 for a window.
    DisplayId display = 0;
    // The stream's top-left corner in the compositor's coordinates, as the
    // portal gave it: used when the display service does not know the
    // display (or for a window).
    DisplayPoint origin;
  };

  // Keeps a copy of the displays' places from `displays` (null: the
  // process's current display server): read now, on the calling thread,
  // then again at each reconfiguration, on the thread that reports it (the
  // display service's own). The streams' threads read only the copy. Once.
  void followDisplays(std::shared_ptr<DisplayServer> displays);

  // From `stream` (any identity of the caller's) with pictures at `place`:
  // the hot spot at `position` in stream pixels; a new image when `pixels` is
  // given (premultiplied ARGB, width × height; empty: no pointer image).
  void update(const void* stream, const Place& place, DisplayPoint position, std::optional<DisplayPoint> hotSpot,
              int width, int height, const std::vector<std::uint32_t>* pixels);
  // The pointer left `stream`. A later report from another stream stands:
  // the streams' threads report in no common order.
  void hide(const void* stream);

  std::optional<DisplayPoint> location() override;
  std::optional<PointerImage> image() override;
  bool warp(DisplayPoint location) override;

 private:
  void readPlaces(DisplayServer* displays);

  std::mutex mutex_;
  const void* stream_ = nullptr;  // the stream of the last report while shown
  Place place_;
  std::optional<DisplayPoint> position_;
  std::optional<PointerImage> image_;
  DisplayPoint hotSpot_;
  std::uint64_t serial_ = 0;
  std::map<DisplayId, DisplayPoint> corners_;  // the displays' top-left corners
  bool following_ = false;
};

}  // namespace pelorin::platform
