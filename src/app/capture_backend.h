#pragma once
// Which capture the session runs on: a Wayland desktop shares its screens
// only through its screen-cast portal (and asks the user in its own dialog);
// elsewhere the X server is read directly. The program's windows stay X11
// clients either way (XWayland on a Wayland desktop).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/defaults.h"
#include "platform/audio/audio_system.h"
#include "platform/capture/capture_service.h"
#include "platform/capture/portal/portal_capture_service.h"

namespace pelorin::app {

enum class CaptureBackend { x11, portal };

// XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set: the portal.
CaptureBackend captureBackendFor(const std::map<std::string, std::string>& environment);

// The restore tokens of the system's screen-sharing consent, kept in the
// settings under "screenCastRestoreTokens" (one per shared source), so a
// second cast of the same source asks nothing.
class SettingsConsentStore final : public platform::PortalConsentStore {
 public:
  // `defaults` outlives the store.
  explicit SettingsConsentStore(base::Defaults& defaults) : defaults_(defaults) {}
  std::string token(const std::string& key) override;
  void remember(const std::string& key, const std::string& token) override;

 private:
  // One for every store: they share the settings' one dictionary.
  static std::mutex mutex_;
  base::Defaults& defaults_;
};

// The virtual monitors of this process: the display service makes them,
// the portal capture reads their streams.
std::shared_ptr<platform::VirtualMonitors> desktopVirtualMonitors();

// The capture service of `backend`. Sound
// goes with the X11 capture only (the portal's streams carry none).
std::shared_ptr<platform::CaptureService> makeCaptureService(CaptureBackend backend,
                                                             std::shared_ptr<audio::AudioSystem> sound,
                                                             std::shared_ptr<platform::PortalConsentStore> consent);

}  // namespace pelorin::app
