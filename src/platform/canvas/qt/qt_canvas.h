#pragma once
// Canvas windows as Qt widgets on X11. The window is a top-level widget that
// bypasses the window manager (override-redirect), stays on top, takes no
// focus and lets input through (an empty input shape); it paints the layer's
// newest picture on the GUI thread. Screens are the display service's (on X11
// its displays are RandR monitors, named by their name atom, as Qt names its
// screens; a mirror copy has no screen of its own): Qt's own screens do not
// follow a monitor that only moves, nor tell mirror copies apart.
#include <memory>

#include "base/main_queue.h"
#include "platform/canvas/canvas.h"

namespace pelorin::platform {

class QtCanvasService final : public CanvasService {
 public:
  // Needs a QApplication on the xcb platform, on this thread, which must be
  // the thread of `queue`; screens come from `server` (the X11 display
  // service of the same X server) and screen-change handlers run on `queue`.
  // Null when Qt does not run on X11 or there is no server.
  static std::shared_ptr<QtCanvasService> make(std::shared_ptr<DisplayServer> server, base::MainQueue& queue);
  ~QtCanvasService() override;

  std::shared_ptr<PictureLayer> makeLayer() override;
  std::unique_ptr<CanvasWindow> makeWindow(double width, double height, std::shared_ptr<PictureLayer> layer) override;
  std::optional<DisplayRect> screenFrame(DisplayId display) override;

  struct Impl;

 private:
  explicit QtCanvasService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
