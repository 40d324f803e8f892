/*
 * Chooses between the portal and X11 from the environment, builds the matching capture service,
 * and keeps the portal's restore tokens in the settings.
 */
#include "app/capture_backend.h"

#include "platform/capture/x11/x11_capture_service.h"

namespace pelorin::app {

namespace {
constexpr const char* kTokensKey = "screenCastRestoreTokens";
}

std::mutex SettingsConsentStore::mutex_;

// Made at the first call and shared by all later ones, so the maker and the reader of the monitors
// meet on the same object.
std::shared_ptr<platform::VirtualMonitors> desktopVirtualMonitors() {
  static const auto monitors = std::make_shared<platform::VirtualMonitors>();
  return monitors;
}

CaptureBackend captureBackendFor(const std::map<std::string, std::string>& environment) {
  const auto type = environment.find("XDG_SESSION_TYPE");
  const auto display = environment.find("WAYLAND_DISPLAY");
  // The session type is asked first, but any other value does not settle it: "x11" with
  // WAYLAND_DISPLAY="wayland-0" still gives the portal.
  if (type != environment.end() && type->second == "wayland") return CaptureBackend::portal;
  if (display != environment.end() && !display->second.empty()) return CaptureBackend::portal;
  return CaptureBackend::x11;
}

std::string SettingsConsentStore::token(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto tokens = defaults_.dictionary(kTokensKey);
  // A const lookup of a missing key yields a null value, which is not a string, so an unknown
  // source gets an empty token.
  if (!tokens || !(*tokens)[key].isString()) return {};
  return (*tokens)[key].asString();
}

void SettingsConsentStore::remember(const std::string& key, const std::string& token) {
  // Held across the read, the change and the write. Otherwise two stores could each write back a
  // dictionary that lacks the other's token.
  std::lock_guard lock(mutex_);
  Json::Value tokens = defaults_.dictionary(kTokensKey).value_or(Json::Value(Json::objectValue));
  if (tokens[key].isString() && tokens[key].asString() == token) return;
  tokens[key] = token;
  defaults_.set(kTokensKey, tokens);
}

std::shared_ptr<platform::CaptureService> makeCaptureService(CaptureBackend backend,
                                                             std::shared_ptr<audio::AudioSystem> sound,
                                                             std::shared_ptr<platform::PortalConsentStore> consent) {
  if (backend == CaptureBackend::x11) {
    return std::make_shared<platform::X11CaptureService>(std::string(), std::move(sound));
  }
  platform::PortalCaptureService::Options options;
  // A null store leaves the options' own default in place.
  if (consent) options.consent = std::move(consent);
  options.virtualMonitors = desktopVirtualMonitors();
  return std::make_shared<platform::PortalCaptureService>(std::move(options));
}

}  // namespace pelorin::app
