#pragma once
// The canvas service: a borderless window that covers one display and shows
// the newest video picture on black, for the AirPlay session. The window is
// above every other window, bypasses the window manager, lets the mouse pass
// through, is black and never takes the focus. Backends: qt/ (Qt widgets on
// X11) and sim/ (in memory, over a display service).
//
// Geometry is in the display service's desktop coordinates (DisplayInfo
// bounds: points, the main display's top-left corner at (0, 0), y down).
// A display id maps to the screen that shows it; the displays of one mirror
// set share one screen, whose id is the set's master.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/time.h"
#include "platform/display/display_server.h"
#include "platform/video/picture.h"

namespace pelorin::platform {

enum class PictureLayerStatus { unknown = 0, rendering = 1, failed = 2 };

// Where a picture of `picture` size is drawn inside `area` keeping its aspect
// ratio, centred (the rest stays black). Empty for an empty size or area.
DisplayRect aspectFit(double pictureWidth, double pictureHeight, const DisplayRect& area);

// A screen as windows see it: a display that shows a picture of its own (active,
// mirroring nothing), with its bounds.
struct CanvasScreen {
  DisplayId id = 0;
  DisplayRect frame;
};
// Read from the display service; empty when the list cannot be read.
std::vector<CanvasScreen> canvasScreens(DisplayServer& server);
// The screen that holds most of `frame`; nothing when none holds any of it.
std::optional<DisplayId> screenHolding(const std::vector<CanvasScreen>& screens, const DisplayRect& frame);

// The picture layer that fills a canvas window. It holds one pending picture
// (a one-slot mailbox) and the picture on screen; the window's thread takes
// the pending picture when it paints. Every call may come from any thread and
// holds the layer's lock only for a few assignments.
class PictureLayer {
 public:
  virtual ~PictureLayer() = default;
  virtual PictureLayerStatus status() const = 0;
  // Drops the pending picture and clears a failed status; the picture on
  // screen stays.
  virtual void flush() = 0;
  // As flush(), and the layer shows black from then on.
  virtual void flushRemovingImage() = 0;
  // True while the mailbox is empty.
  virtual bool isReadyForMoreMediaData() const = 0;
  // Puts `picture` in the mailbox, replacing a pending one, stamped with
  // `presentationTime` on the host clock; it is shown at once.
  virtual void enqueue(std::shared_ptr<const video::Picture> picture, base::TimePoint presentationTime) = 0;
};

// A canvas window. Made hidden; every call is made on the main thread.
class CanvasWindow {
 public:
  virtual ~CanvasWindow() = default;
  // The window's number as the capture lists windows (on X11 its window id).
  virtual std::uint32_t windowNumber() const = 0;
  virtual DisplayRect frame() const = 0;
  // Moves and sizes the window and redraws it.
  virtual void setFrame(const DisplayRect& frame) = 0;
  // Shows the window above all others, without activating anything.
  virtual void orderFront() = 0;
  // Takes the window off screen.
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
  // Takes the window off screen for good; later calls do nothing.
  virtual void close() = 0;
  // The display of the screen that holds most of the window; nothing when the
  // window is on no screen.
  virtual std::optional<DisplayId> currentDisplay() const = 0;
  // Called on the main queue after the window's screen may have changed
  // (the window moved, or the screens did). Replaces the earlier handler.
  virtual void setScreenChangeHandler(std::function<void()> handler) = 0;
};

class CanvasService {
 public:
  virtual ~CanvasService() = default;
  virtual std::shared_ptr<PictureLayer> makeLayer() = 0;
  // A hidden window of `size` at (0, 0) whose content is `layer`. Nothing
  // when no window can be made.
  virtual std::unique_ptr<CanvasWindow> makeWindow(double width, double height,
                                                   std::shared_ptr<PictureLayer> layer) = 0;
  // The frame of the screen that shows `display`; nothing when no screen has
  // that display id (a mirror copy, a display that is off or gone).
  virtual std::optional<DisplayRect> screenFrame(DisplayId display) = 0;
};

}  // namespace pelorin::platform
