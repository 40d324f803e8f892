#pragma once
// The display service on a Wayland desktop: the monitors and their places
// from the compositor's display configuration (GNOME: DisplayConfig), and
// virtual displays made as virtual monitors through the screen-cast
// portal's virtual source.
//
// A display's id is its connector's, as the capture numbers the Wayland
// outputs, so the capture lists the same numbers. A virtual monitor lives
// while its stream is consumed: the display keeps the stream open, asks for
// the size of its mode (the compositor follows it live), and hands the
// pictures to the capture through VirtualMonitors. As on X11, a HiDPI mode
// is shown at its point size and its pixel size is recorded.
//
// One thread owns the bus connection to the compositor's display
// configuration (MutterDisplayThread); every read takes the copy of the
// layout it published, so any thread may read (the capture looks up the
// screens' places). Changes are made on the main thread and never wait for
// the compositor: a configuration is started, the displays read as it will
// leave them, and the compositor's signal and answer carry it on; one the
// compositor never answers ends after a limit. A new virtual display opens
// its stream on a thread of its own and is online once a published layout
// lists its monitor (its number is its connector's); only applySettings()
// on a display not yet online waits for that, for callers that may wait.
// That thread owns the monitors' portal sessions and streams: it makes them
// one at a time, so the monitor that appears after a stream opened is that
// stream's own, and it closes them, so no removal and no end of the service
// waits on the main thread.
//
// Virtual displays are available where the portal advertises the virtual
// source, or on GNOME with restore tokens (version 4 or later), whose portal
// restores virtual streams it does not advertise. wlroots portals and older
// GNOME make none.
#include <memory>
#include <string>

#include "base/main_queue.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "platform/capture/portal/portal_virtual_monitor.h"
#include "platform/display/display_server.h"

namespace pelorin::platform {

class PortalDisplayServer final : public DisplayServer {
 public:
  struct Options {
    std::string busAddress;  // empty: the environment's session bus
    // XDG_CURRENT_DESKTOP: tells GNOME's portal apart.
    std::string desktop;
    std::shared_ptr<VirtualMonitors> monitors = std::make_shared<VirtualMonitors>();
    // The virtual monitors' restore tokens.
    std::shared_ptr<PortalConsentStore> consent = std::make_shared<MemoryConsentStore>();
  };

  // Null, with the reason in `whyNot`, without a compositor display
  // configuration on the bus. Notifications are read and sent on `queue`.
  static std::shared_ptr<PortalDisplayServer> connect(base::MainQueue& queue, Options options, std::string& whyNot);
  ~PortalDisplayServer() override;

  bool virtualDisplaysAvailable() const override;
  std::optional<std::vector<DisplayId>> onlineDisplays() override;
  std::optional<std::vector<DisplayId>> activeDisplays() override;
  std::optional<DisplayInfo> display(DisplayId id) override;
  std::optional<std::vector<DisplayInfo>> onlineDisplayInfos() override;
  std::optional<std::vector<DisplayMode>> allModes(std::uint32_t displayID) const override;
  std::optional<DisplayMode> currentMode(std::uint32_t displayID) const override;
  std::unique_ptr<DisplayConfiguration> beginConfiguration(DisplayError& error) override;
  bool configuring() const override;
  std::unique_ptr<VirtualDisplay> createVirtualDisplay(const VirtualDisplayDescriptor& descriptor) override;

  // The display number of a connector ("Meta-1").
  static DisplayId idOf(const std::string& connector);
  // Sends the notifications of what changed since the last ones.
  void refresh();

  struct Impl;

 private:
  explicit PortalDisplayServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
