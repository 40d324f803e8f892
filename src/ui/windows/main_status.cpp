/*
 * Turns the model's state into the texts, marks and button state of the main window.
 * MainSnapshot::of reads the model and its discovery once, and the main_status functions then work
 * on that copy without asking the model again, so their answers for one snapshot belong together.
 * They keep no state and may be called in any order. Several flags can be set at once, so the
 * order of the tests decides which one is shown. heroTVDetail takes its case from heroStage, and
 * statusDetail and statusMark share detailShowsError.
 */
#include "ui/windows/main_status.h"

#include <QString>

#include "base/localized.h"
#include "model/cast_model.h"
#include "model/cast_start_values.h"

namespace pelorin::windows {

MainSnapshot MainSnapshot::of(const CastModel& model) {
  MainSnapshot s;
  s.busy = model.busy();
  s.stopping = model.stopping();
  s.streaming = model.streaming();
  s.reconnecting = model.reconnecting();
  s.airPlayWaiting = model.airPlayWaiting();
  s.permitted = model.permitted();
  s.audioOnTV = model.audioOnTV();
  s.liveIsAirPlay = model.liveIsAirPlay();
  s.settingsLocked = model.settingsLocked();
  s.selectedIsAirPlay = model.selectedIsAirPlay();
  s.error = model.error();
  s.startUnavailableReason = model.startUnavailableReason();
  if (const auto& request = model.reconnection().request) s.requestDeviceName = request->deviceName;
  s.phase = model.phase();
  s.detail = model.detail();
  s.stats = model.stats();
  s.transportStats = model.transportStats();
  s.selectedDevice = model.selectedDevice();
  s.mode = model.mode();
  s.quality = model.quality();
  s.devices = model.discovery().devices();
  s.distinctNames = model.distinctDeviceNames();
  s.loading = model.loading();
  s.virtualAvailable = model.virtualAvailable();
  s.displays = model.displays();
  s.windows = model.windows();
  s.selectedDisplay = model.selectedDisplay();
  s.selectedWindow = model.selectedWindow();
  s.placement = model.placement();
  s.screenCount = model.screenCount();
  s.priority = model.priority();
  s.ultraHDFrameRate = model.ultraHDFrameRate();
  s.discoveryNote = model.discovery().note();
  s.searchFailed = model.discovery().searchFailed();
  return s;
}

namespace main_status {
namespace {

// The result points into s.devices, so it is valid only while that snapshot and its list stay
// unchanged. Null means the selected id is not in the list, which callers must handle.
const CastDevice* selected(const MainSnapshot& s) {
  for (const CastDevice& device : s.devices) {
    if (device.id == s.selectedDevice) return &device;
  }
  return nullptr;
}

// Labels whose key is the text itself, without "%" handling.
std::string lookedUp(std::string_view label) { return L(LocalizedText{std::string(label), {}}); }

}  // namespace

std::string listedName(const MainSnapshot& s, const CastDevice& device) {
  auto distinct = s.distinctNames.find(device.id);
  return distinct != s.distinctNames.end() ? distinct->second : device.name;
}

bool locked(const MainSnapshot& s) { return s.busy || s.stopping; }

bool deviceLocked(const MainSnapshot& s) { return s.settingsLocked || (s.busy && s.selectedIsAirPlay); }

// Streaming is tested before busy, so a session with both flags set is live, even while it stops.
// An error counts only once neither busy nor stopping is set, and then hides a list of TVs that
// would otherwise read as ready.
kit::CastStage heroStage(const MainSnapshot& s) {
  using Stage = kit::CastStage;
  if (s.airPlayWaiting) return Stage::connecting;
  if (s.streaming) return Stage::live;
  if (s.busy || s.stopping) return Stage::connecting;
  if (s.error) return Stage::failed;
  if (!s.devices.empty()) return Stage::ready;
  return Stage::searching;
}

std::string heroTVName(const MainSnapshot& s) {
  // A running or resuming session keeps its TV's name, listed or not.
  if (locked(s) && s.requestDeviceName) return *s.requestDeviceName;
  if (const CastDevice* device = selected(s)) return device->name;
  return L("ta télé");
}

std::string heroTVDetail(const MainSnapshot& s) {
  switch (heroStage(s)) {
    case kit::CastStage::searching:
      return L("On la cherche…");
    case kit::CastStage::failed:
      return L("Un souci, détails en bas");
    case kit::CastStage::ready:
      return selected(s) ? L("Prête à recevoir") : L("Choisis-la juste en dessous");
    case kit::CastStage::connecting:
      // Waiting for AirPlay also gives the connecting stage; once stopping is set, the request to
      // the user gives way to the stop text below.
      if (s.airPlayWaiting && !s.stopping) return L("À toi : lance la recopie AirPlay");
      if (s.stopping) return L("Arrêt en cours…");
      if (s.reconnecting) return L("Reconnexion…");
      return L("Connexion…");
    case kit::CastStage::live: {
      // An AirPlay session routes the sound by audioOnTV; a Cast session
      // sends it to the TV while streaming with audioOnTV on.
      const bool airPlaySession = s.liveIsAirPlay && (s.busy || s.stopping);
      const bool soundOnTV = airPlaySession ? s.audioOnTV : s.streaming && s.audioOnTV;
      const std::string label = pelorin::qualityLabel(s.quality);
      return soundOnTV ? L(label, " · son sur la télé") : L(label, " · le son reste sur le Mac");
    }
  }
  return {};
}

std::string heroSourceName(const MainSnapshot& s) {
  switch (s.mode) {
    case CastMode::screen:
      return L("tout l’écran");
    case CastMode::window:
      return L("une fenêtre");
    case CastMode::extended:
      return L("un écran en plus");
  }
  return {};
}

std::string qualitySize(const VideoQuality& quality) {
  return std::to_string(quality.width) + " × " + std::to_string(quality.height);
}

std::string modeLabel(CastMode mode) { return lookedUp(cast_mode::rawValue(mode)); }

std::string primaryTitle(const MainSnapshot& s) {
  // Stopping comes first, then resuming: busy and reconnecting together give « Annuler la reprise
  // », not « Annuler ».
  if (s.stopping) return L("Arrêt…");
  if (s.reconnecting) return L("Annuler la reprise");
  if (s.streaming) return L("Arrêter");
  if (s.busy) return L("Annuler");
  return L("Diffuser");
}

std::string statusTitle(const MainSnapshot& s) {
  if (s.airPlayWaiting && !s.stopping) return L("À toi : lance la recopie AirPlay");
  if (s.busy || s.stopping) return s.phase;
  if (s.error) return L("La diffusion demande ton attention");
  if (s.startUnavailableReason) return L("Presque prêt");
  return L("Tout est prêt");
}

std::string statusDetail(const MainSnapshot& s) {
  // detailShowsError is true only with an error present, which makes reading *s.error valid here.
  if (detailShowsError(s)) return *s.error;
  if (s.busy && s.streaming) return modeLabel(s.mode) + " · " + qualitySize(s.quality);
  if (s.busy) return s.detail;
  if (s.startUnavailableReason) return *s.startUnavailableReason;
  const CastDevice* device = selected(s);
  // A 1920 by 1080 screen cast with no listed TV selected gives « Écran · 1920 × 1080 · TV »
  // before translation.
  return modeLabel(s.mode) + " · " + qualitySize(s.quality) + " · " + (device ? device->name : "TV");
}

Mark statusMark(const MainSnapshot& s) {
  if (detailShowsError(s)) return Mark::warning;
  if (s.busy && !s.streaming) return Mark::spinner;
  if (s.streaming) return Mark::liveDot;
  return Mark::idleDot;
}

bool detailShowsError(const MainSnapshot& s) { return s.error && !s.busy; }

bool showsMeasures(const MainSnapshot& s) { return s.streaming || !s.transportStats.empty(); }

bool primaryStops(const MainSnapshot& s) { return s.busy; }

bool primaryEnabled(const MainSnapshot& s) {
  if (s.stopping) return false;
  // A running session can be stopped even when a new start would be refused, so the reason counts
  // only while idle.
  return s.busy || !s.startUnavailableReason;
}

}  // namespace main_status

std::int64_t sketchSeed(std::string_view text) {
  const QList<uint> scalars = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUcs4();
  std::int64_t sum = 0;
  // Reducing at each step gives the same result as one modulo at the end and keeps the sum within
  // 0 to 996. « Télé TV 4K » reaches 944 before its last letter, K adds 75, and 1019 wraps to 22.
  // A single-scalar é counts once, as 233, not as two bytes. Empty text gives 0.
  for (uint scalar : scalars) sum = (sum + scalar) % 997;
  return sum;
}

}  // namespace pelorin::windows
