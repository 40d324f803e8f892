#pragma once
// The display service on an X server through RandR 1.5.
//
// A display is a RandR monitor; its id is the monitor's name atom (stable for
// the server's life). A virtual display is a spare output that gets the
// needed modes and a CRTC (the Xorg dummy driver offers DUMMY0–DUMMY15);
// where no output is spare, the screen is enlarged and a RandR monitor is
// defined over the new area. Reconfiguration notifications come from RandR
// events read on the main queue, compared with the list seen before.
//
// What X has no notion of is kept here, for the displays this process made:
// vendor, product, serial, name, millimetre size, the UUID and the pixel size
// of HiDPI modes (X shows the point size; the pixel size is recorded). Other
// displays get a UUID made from their output or monitor name.
#include <memory>
#include <string>

#include "base/main_queue.h"
#include "platform/display/display_server.h"

namespace pelorin::platform {

class X11DisplayServer final : public DisplayServer {
 public:
  // Connects to `displayName` (null: $DISPLAY); notifications are read and
  // sent on `queue`. Null when there is no server or no RandR 1.5.
  static std::shared_ptr<X11DisplayServer> connect(base::MainQueue& queue, const char* displayName = nullptr);
  ~X11DisplayServer() override;

  bool virtualDisplaysAvailable() const override;
  std::optional<std::vector<DisplayId>> onlineDisplays() override;
  std::optional<std::vector<DisplayId>> activeDisplays() override;
  std::optional<DisplayInfo> display(DisplayId id) override;
  std::optional<std::vector<DisplayInfo>> onlineDisplayInfos() override;
  std::optional<std::vector<DisplayMode>> allModes(std::uint32_t displayID) const override;
  std::optional<DisplayMode> currentMode(std::uint32_t displayID) const override;
  std::unique_ptr<DisplayConfiguration> beginConfiguration(DisplayError& error) override;
  std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;

  // Reads the server now and sends the notifications of what changed since
  // the last reading.
  void refresh();

  struct Impl;

 private:
  explicit X11DisplayServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
