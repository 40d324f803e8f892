/*
 * Turns the state of the CastModel into the texts, menu entries and flags that the panel draws.
 * MenuSnapshot::of() copies the model's values once; the functions in menu then read that copy and
 * nothing of the live model, so the answers for one snapshot agree with each other. Many of them
 * are chains of tests where the first match wins, so the order of the lines is part of the rule.
 * Menu entries carry ids or raw values as text, which the widgets hand back when the user chooses.
 */
#include "app/cast_menu_values.h"

#include <cmath>

#include "airplay/airplay.h"
#include "base/localized.h"
#include "displays/tile_arrangement.h"
#include "model/cast_model.h"
#include "model/cast_start_values.h"
#include "ui/windows/outside_text.h"
#include "ui/windows/source_step.h"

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
  s.distinctNames = model.distinctDeviceNames();
  s.selectedDevice = model.selectedDevice();
  // The name stays empty without a request; heroTvName() and destinationName() rely on that to
  // fall through to their next source.
  if (const auto& request = model.reconnection().request) s.requestDeviceName = request->deviceName;
  s.mode = model.mode();
  s.quality = model.quality();
  s.audioOnTV = model.audioOnTV();
  s.displays = model.displays();
  s.selectedDisplay = model.selectedDisplay();
  s.discoveryNote = model.discovery().note();
  s.searchFailed = model.discovery().searchFailed();
  s.priority = model.priority();
  s.ultraHDFrameRate = model.ultraHDFrameRate();
  s.autoReconnect = model.autoReconnect();
  s.windows = model.windows();
  s.selectedWindow = model.selectedWindow();
  s.screenCount = model.screenCount();
  return s;
}

namespace menu {
namespace {

// Rounds to the nearest whole number and prints no decimals: 1920.0 gives "1920".
std::string decimal(double value) { return std::to_string(static_cast<std::int64_t>(std::llround(value))); }

// "Écran 2 · 1920 × 1080": the 1-based position, width and height.
std::string displayRowText(std::size_t index, const ShareableDisplay& display) {
  // Callers pass the index in the list, counted from 0; index 1 is shown as screen 2.
  return windows::source_step::displayRowText(index + 1, display);
}

// A text that is only known at run time, looked up as its own key.
std::string lookUp(std::string_view key) {
  LocalizedText text;
  // The run-time text becomes the key itself, not an argument put into a key, so it is the text
  // that gets translated.
  text.appendLiteral(key);
  return L(text);
}

}  // namespace

bool locked(const MenuSnapshot& s) { return s.busy || s.stopping; }

// Being busy locks the TV choice just for an AirPlay TV; with a Cast TV it takes settingsLocked.
bool deviceLocked(const MenuSnapshot& s) { return s.settingsLocked || (s.busy && s.selectedIsAirPlay); }

// An AirPlay TV counts as extended whatever mode the model holds, which matches the single mode
// offeredModes() gives for it.
bool extended(const MenuSnapshot& s) { return s.mode == CastMode::extended || s.selectedIsAirPlay; }

std::string status(const MenuSnapshot& s) {
  // Several flags can be set together, so the more specific state is tested first: streaming with
  // reconnecting reads as reconnecting, and busy with airPlayWaiting asks the user to start
  // mirroring. An error shows once none of the activity flags is set.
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
  // Tested before locked(), so a stream that is stopping but still flagged as streaming keeps the
  // live picture, while status() already says it is stopping.
  if (s.streaming) return kit::CastStage::live;
  if (locked(s)) return kit::CastStage::connecting;
  if (s.error) return kit::CastStage::failed;
  if (!s.devices.empty()) return kit::CastStage::ready;
  return kit::CastStage::searching;
}

std::string primaryTitle(const MenuSnapshot& s) {
  if (s.stopping) return L("Arrêt…");
  // Comes before streaming: with both flags set, the button offers to cancel the resumption rather
  // than to stop.
  if (s.reconnecting) return L("Annuler la reprise");
  if (s.streaming) return L("Arrêter");
  if (s.busy) return L("Annuler");
  return L("Diffuser");
}

bool primaryDisabled(const MenuSnapshot& s) {
  if (s.stopping) return true;
  // While busy the button cancels, so a reason that prevents starting must not disable it.
  // Stopping is tested first, because a stop in progress cannot be cancelled here.
  if (s.busy) return false;
  return s.startUnavailableReason.has_value();
}

std::string selectedDisplayName(const MenuSnapshot& s) {
  for (std::size_t i = 0; i < s.displays.size(); ++i) {
    const ShareableDisplay& display = s.displays[i];
    if (display.displayID != s.selectedDisplay) continue;
    // The number shown is the position in the current list, not the display's id, so it can change
    // when the list does.
    return displayRowText(i, display);
  }
  return L("Choisir un écran…");
}

std::string heroTvName(const MenuSnapshot& s) {
  // A listed device wins over the request's name, the reverse of destinationName() while locked.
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
  // Reached just for a value outside the enum. With no default case, compilers can warn when a new
  // mode is left out of the switch.
  return {};
}

NoticeRow noticeRow(const MenuSnapshot& s) {
  // An error shows even while locked; the reason for not starting waits until the lock is gone.
  if (s.error) return NoticeRow::error;
  if (!locked(s) && s.startUnavailableReason) return NoticeRow::reason;
  return NoticeRow::none;
}

bool reasonOffersPermission(const MenuSnapshot& s) { return !s.permitted; }

std::optional<std::string> summaryLine(const MenuSnapshot& s) {
  if (!s.streaming) return std::nullopt;
  // This looks up the mode's raw value, so the word can differ from the tile's caption in
  // sourceName().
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

std::string destinationName(const MenuSnapshot& s) {
  // While work is under way the card names the TV of the request, even if it has left the list or
  // another one is selected. Otherwise the selected device is looked up.
  if (locked(s) && s.requestDeviceName) return *s.requestDeviceName;
  for (const CastDevice& device : s.devices) {
    if (device.id == s.selectedDevice) return device.name;
  }
  return L("Choisir une télé…");
}

std::vector<MenuEntry> destinationEntries(const MenuSnapshot& s) {
  std::vector<MenuEntry> entries;
  if (s.devices.empty()) entries.push_back({MenuEntry::Kind::text, L("Aucune télé trouvée")});
  // Shows the distinguishing name when there is one, else the device's own. Both sides of the
  // choice refer to strings inside the snapshot, so the reference stays valid. The value is the
  // device id, which stays unambiguous when names are alike.
  auto item = [&](const CastDevice& device) {
    auto distinct = s.distinctNames.find(device.id);
    const std::string& name = distinct != s.distinctNames.end() ? distinct->second : device.name;
    entries.push_back({MenuEntry::Kind::choice, name, device.id, device.id == s.selectedDevice});
  };
  bool airPlay = false;
  // Two passes group the list and keep the discovery's order within each group: Cast A, AirPlay B,
  // Cast C becomes A, C, the section title, B. Without an AirPlay device there is no title.
  for (const CastDevice& device : s.devices) {
    if (device.kind == CastDevice::Kind::cast) item(device);
    airPlay |= device.kind == CastDevice::Kind::airplay;
  }
  if (airPlay) {
    entries.push_back({MenuEntry::Kind::section, L("AirPlay · bêta")});
    for (const CastDevice& device : s.devices) {
      if (device.kind == CastDevice::Kind::airplay) item(device);
    }
  }
  return entries;
}

bool destinationDisabled(const MenuSnapshot& s) { return deviceLocked(s) || s.devices.empty(); }

std::optional<std::string> destinationNote(const MenuSnapshot& s) {
  // With an empty list but work under way, the network hint is skipped and the AirPlay test below
  // decides.
  if (s.devices.empty() && !locked(s)) {
    // A search that could not run is not an empty network: say why.
    if (s.searchFailed && !s.discoveryNote.empty()) return s.discoveryNote;
    return L("Même Wi-Fi que ton Mac.");
  }
  if (s.selectedIsAirPlay) return L("AirPlay · bêta");
  return std::nullopt;
}

std::string priorityTitle(CastPriority priority) { return priorityLabel(priority); }

std::vector<MenuEntry> priorityEntries(const MenuSnapshot& s) {
  std::vector<MenuEntry> entries;
  for (CastPriority priority : allCastPriorities) {
    entries.push_back({MenuEntry::Kind::choice, L(priorityTitle(priority), " · ", subtitle(priority)),
                       std::string(rawValue(priority)), priority == s.priority});
  }
  return entries;
}

std::string qualityShortText(const VideoQuality& quality) { return qualityLabel(quality); }

namespace {

std::string qualityRowText(const VideoQuality& quality) {
  // Rows are matched on the raw value, not on the size, so a custom quality of 1920 × 1080 does
  // not get the preset's label.
  if (quality.rawValue == "hd720") return L("720p · Léger");
  if (quality.rawValue == "fullHD1080") return "1080p · Net";
  if (quality.rawValue == "uhd2160") return "4K · Ultra HD";
  return qualityShortText(quality);
}

}  // namespace

std::vector<MenuEntry> qualityEntries(const MenuSnapshot& s) {
  std::vector<VideoQuality> listed = VideoQuality::allCases();
  // Tests whether a frame rate is present, not its value; even 0 would add the 4K rows.
  if (s.ultraHDFrameRate) {
    for (const VideoQuality& quality : VideoQuality::ultraHD()) listed.push_back(quality);
  }
  std::vector<MenuEntry> entries;
  for (const VideoQuality& quality : listed) {
    entries.push_back({MenuEntry::Kind::choice, qualityRowText(quality), quality.rawValue,
                       quality.rawValue == s.quality.rawValue});
  }
  // A custom quality is added as a checked text line with an empty value: it shows the current
  // state but is not a choice to click.
  if (s.quality.rawValue.starts_with("custom-")) {
    entries.push_back({MenuEntry::Kind::divider});
    entries.push_back({MenuEntry::Kind::text, L(qualityShortText(s.quality), " · Personnalisée"), {}, true});
  }
  return entries;
}

std::vector<CastMode> offeredModes(const MenuSnapshot& s) {
  // One tile remains for an AirPlay TV. SourceSection compares this list with the previous one to
  // decide whether to rebuild its tiles.
  if (s.selectedIsAirPlay) return {CastMode::extended};
  return {cast_mode::offered.begin(), cast_mode::offered.end()};
}

ModeTile modeTile(CastMode mode) {
  // The position in the enum selects the drawing and the seed: index 0 gives doodle 1 and seed 13,
  // index 2 gives doodle 3 and seed 39. Reordering CastMode or kit::Doodle would therefore change
  // the tiles' pictures.
  const auto index = static_cast<std::int64_t>(mode);
  // "É" takes two bytes, C3 and 89; the second has the form 10xxxxxx and is skipped, so "Écran"
  // counts 5 characters in 6 bytes.
  std::int64_t characters = 0;
  // UTF-8: count the bytes that start a character.
  for (unsigned char c : cast_mode::rawValue(mode)) characters += (c & 0xC0) != 0x80;
  return {static_cast<kit::Doodle>(index + 1), 13 * (index + 1), characters};
}

std::vector<std::int64_t> screenCounts(const MenuSnapshot& s) {
  if (s.selectedIsAirPlay) return {AirPlay::screenCounts.begin(), AirPlay::screenCounts.end()};
  return {std::begin(TileLayout::counts), std::end(TileLayout::counts)};
}

std::string windowRowText(const ShareableWindow& window) { return windows::source_step::windowRowText(window); }

std::string selectedWindowName(const MenuSnapshot& s) {
  for (const ShareableWindow& window : s.windows) {
    if (window.windowID == s.selectedWindow) return windowRowText(window);
  }
  // Also the answer when the selected window is no longer in the list, for instance after it was
  // closed.
  return L("Choisir une fenêtre…");
}

std::string sourceMenuName(const MenuSnapshot& s) {
  // Any mode but screen is treated as window here, extended included; SourceSection hides the menu
  // in that case. sourceMenuLabel() and sourceEntries() split the modes the same way and must stay
  // in agreement.
  return s.mode == CastMode::screen ? L("Écran à partager") : L("Fenêtre à partager");
}

std::string sourceMenuLabel(const MenuSnapshot& s) {
  return s.mode == CastMode::screen ? selectedDisplayName(s) : selectedWindowName(s);
}

std::vector<MenuEntry> sourceEntries(const MenuSnapshot& s) {
  std::vector<MenuEntry> entries;
  if (s.mode == CastMode::screen) {
    // The text line stands in for the choices, so an empty list still gives the menu something to
    // show.
    if (s.displays.empty()) entries.push_back({MenuEntry::Kind::text, L("Aucun écran disponible")});
    for (std::size_t i = 0; i < s.displays.size(); ++i) {
      const ShareableDisplay& display = s.displays[i];
      // The position goes into the label and the id into the value. SourceSection turns that value
      // back into a number, so it must stay plain decimal.
      entries.push_back({MenuEntry::Kind::choice, displayRowText(i, display), std::to_string(display.displayID),
                         display.displayID == s.selectedDisplay});
    }
    return entries;
  }
  if (s.windows.empty()) entries.push_back({MenuEntry::Kind::text, L("Aucune fenêtre disponible")});
  for (const ShareableWindow& window : s.windows) {
    entries.push_back({MenuEntry::Kind::choice, windowRowText(window), std::to_string(window.windowID),
                       window.windowID == s.selectedWindow});
  }
  return entries;
}

std::string actionText(const std::string& text) { return windows::actionText(text); }

}  // namespace menu
}  // namespace pelorin::app
