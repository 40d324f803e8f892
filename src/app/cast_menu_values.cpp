#include "app/cast_menu_values.h"

#include <cmath>

#include "cast/localized.h"
#include "model/cast_model.h"

namespace pelorin::app {

MenuSnapshot MenuSnapshot::of(const CastModel& model) {
  MenuSnapshot s;
  s.permitted = model.permitted();
  s.busy = model.busy();
  s.stopping = model.stopping();
  s.streaming = model.streaming();
  s.reconnecting = model.reconnecting();
  s.loading = model.loading();
  s.airPlayWaiting = model.airPlayWaiting();
  s.airPlayInstruction = model.airPlayInstruction();
  s.airPlayStillConnected = model.airPlayStillConnected();
  s.settingsLocked = model.settingsLocked();
  s.selectedIsAirPlay = model.selectedIsAirPlay();
  s.phase = model.phase();
  s.error = model.error();
  s.startUnavailableReason = model.startUnavailableReason();
  s.devices = model.discovery().devices();
  s.selectedDevice = model.selectedDevice();
  if (const auto& request = model.reconnection().request) s.requestDeviceName = request->deviceName;
  s.mode = model.mode();
  s.quality = model.quality();
  s.audioOnTV = model.audioOnTV();
  s.displays = model.displays();
  s.selectedDisplay = model.selectedDisplay();
  return s;
}

namespace menu {
namespace {

std::string decimal(double value) { return std::to_string(static_cast<std::int64_t>(std::llround(value))); }

// A text that is only known at run time, looked up as its own key.
std::string lookUp(std::string_view key) {
  LocalizedText text;
  text.appendLiteral(key);
  return L(text);
}

}  // namespace

bool locked(const MenuSnapshot& s) { return s.busy || s.stopping; }

bool deviceLocked(const MenuSnapshot& s) { return s.settingsLocked || (s.busy && s.selectedIsAirPlay); }

bool extended(const MenuSnapshot& s) { return s.mode == CastMode::extended || s.selectedIsAirPlay; }

std::string status(const MenuSnapshot& s) {
  if (s.stopping) return L("Arrêt en cours…");
  if (s.reconnecting) return L("Reconnexion en cours…");
  if (s.airPlayWaiting) return L("À toi : lance la recopie AirPlay");
  if (s.streaming) return L("En direct sur ta télé");
  if (s.busy) return L("Connexion en cours…");
  if (s.error) return L("Une vérification est nécessaire");
  if (s.startUnavailableReason) return L("À toi de jouer");
  return L("Prêt à diffuser");
}

kit::CastStage heroStage(const MenuSnapshot& s) {
  if (s.airPlayWaiting) return kit::CastStage::connecting;
  if (s.streaming) return kit::CastStage::live;
  if (locked(s)) return kit::CastStage::connecting;
  if (s.error) return kit::CastStage::failed;
  if (!s.devices.empty()) return kit::CastStage::ready;
  return kit::CastStage::searching;
}

std::string primaryTitle(const MenuSnapshot& s) {
  if (s.stopping) return L("Arrêt…");
  if (s.reconnecting) return L("Annuler la reprise");
  if (s.streaming) return L("Arrêter");
  if (s.busy) return L("Annuler");
  return L("Diffuser");
}

bool primaryDisabled(const MenuSnapshot& s) {
  if (s.stopping) return true;
  if (s.busy) return false;
  return s.startUnavailableReason.has_value();
}

std::string selectedDisplayName(const MenuSnapshot& s) {
  for (std::size_t i = 0; i < s.displays.size(); ++i) {
    const ShareableDisplay& display = s.displays[i];
    if (display.displayID != s.selectedDisplay) continue;
    return L("Écran ", std::to_string(i + 1), " · ", decimal(display.frame.width), " × ",
             decimal(display.frame.height));
  }
  return L("Choisir un écran…");
}

std::string heroTvName(const MenuSnapshot& s) {
  for (const CastDevice& device : s.devices) {
    if (device.id == s.selectedDevice) return device.name;
  }
  if (s.requestDeviceName) return *s.requestDeviceName;
  return L("ta télé");
}

std::string sourceName(CastMode mode) {
  switch (mode) {
    case CastMode::screen:
      return L("Mon écran");
    case CastMode::window:
      return L("Une fenêtre");
    case CastMode::extended:
      return L("En plus");
  }
  return {};
}

NoticeRow noticeRow(const MenuSnapshot& s) {
  if (s.error) return NoticeRow::error;
  if (!locked(s) && s.startUnavailableReason) return NoticeRow::reason;
  return NoticeRow::none;
}

bool reasonOffersPermission(const MenuSnapshot& s) { return !s.permitted; }

std::optional<std::string> summaryLine(const MenuSnapshot& s) {
  if (!s.streaming) return std::nullopt;
  const std::string source = lookUp(cast_mode::rawValue(s.mode));
  const std::string size = decimal(static_cast<double>(s.quality.width)) + " × " +
                           decimal(static_cast<double>(s.quality.height));
  if (s.audioOnTV) return L(source, " · ", size, " · son sur la télé");
  return L(source, " · ", size, " · son sur le Mac");
}

bool refreshesOnShow(const MenuSnapshot& s, bool smokeTest) { return s.permitted && !locked(s) && !smokeTest; }

TrayLook trayLook(const MenuSnapshot& s) {
  if (s.airPlayWaiting) return TrayLook::airPlayWaiting;
  if (s.streaming) return TrayLook::streaming;
  return TrayLook::idle;
}

std::string trayName(const MenuSnapshot& s) { return "Orvanta, " + s.phase; }

}  // namespace menu
}  // namespace pelorin::app
