#pragma once
// The pointer on an X server, through a connection of its own: QueryPointer
// for the place, WarpPointer to move it and XFixes GetCursorImage for the
// image. The main display's origin (the primary RandR monitor's, else the
// screen's) is read again only after RandR reports a change, so a location
// or a warp costs one round trip.
#include <memory>

#include "platform/pointer/pointer_source.h"

namespace pelorin::platform {

class X11PointerSource final : public PointerSource {
 public:
  // Connects to `displayName` (null: $DISPLAY). Null when there is no server
  // or it lacks XFixes.
  static std::shared_ptr<X11PointerSource> connect(const char* displayName = nullptr);
  ~X11PointerSource() override;

  std::optional<DisplayPoint> location() override;
  std::optional<PointerImage> image() override;
  // WarpPointer on the root window; the request is flushed, not waited for.
  bool warp(DisplayPoint location) override;

  struct Impl;

 private:
  explicit X11PointerSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
