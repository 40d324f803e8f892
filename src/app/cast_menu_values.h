#pragma once
// What the tray panel shows, derived from one snapshot of the model and its
// discovery by first-match rules. Pure: the panel's sections and the tray
// icon read these on every refresh and keep no copy of the model's state.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/video_quality.h"
#include "cast/cast_device.h"
#include "model/cast_mode.h"
#include "model/source_listing.h"
#include "sender/cast_priority.h"
#include "ui/kit/cast_hero.h"

namespace pelorin {
class CastModel;
}

namespace pelorin::app {

struct MenuSnapshot {
  bool permitted = false;
  bool busy = false;
  bool stopping = false;
  bool streaming = false;
  bool reconnecting = false;
  bool loading = false;
  bool airPlayWaiting = false;
  std::vector<std::string> airPlayInstruction;
  bool airPlayStillConnected = false;
  bool settingsLocked = false;
  bool selectedIsAirPlay = false;
  std::string phase;
  std::optional<std::string> error;
  std::optional<std::string> startUnavailableReason;
  std::vector<CastDevice> devices;  // the discovery's
  // Names that tell look-alike TVs apart (device id → name to show).
  std::map<std::string, std::string> distinctNames;
  std::string selectedDevice;
  // The TV of the kept or pending request, when there is one.
  std::optional<std::string> requestDeviceName;
  CastMode mode = CastMode::screen;
  VideoQuality quality;
  bool audioOnTV = true;
  std::vector<ShareableDisplay> displays;
  std::uint32_t selectedDisplay = 0;
  // The discovery's status line, and whether its last search could not run.
  std::string discoveryNote;
  bool searchFailed = false;
  CastPriority priority = CastPriority::reactive;
  std::optional<std::int64_t> ultraHDFrameRate;
  bool autoReconnect = true;
  std::vector<ShareableWindow> windows;
  std::uint32_t selectedWindow = 0;
  std::int64_t screenCount = 1;

  static MenuSnapshot of(const CastModel& model);
};

namespace menu {

// Busy or stopping: actions that start work wait.
bool locked(const MenuSnapshot& s);
// The TV choice and the mode tiles.
bool deviceLocked(const MenuSnapshot& s);
bool extended(const MenuSnapshot& s);

std::string status(const MenuSnapshot& s);
kit::CastStage heroStage(const MenuSnapshot& s);
std::string primaryTitle(const MenuSnapshot& s);
bool primaryDisabled(const MenuSnapshot& s);
// "Choisir un écran…" or "Écran 2 · 1920 × 1080" (1-based position).
std::string selectedDisplayName(const MenuSnapshot& s);

// The status picture's TV: the listed TV's name, else the request's, else "ta télé".
std::string heroTvName(const MenuSnapshot& s);
// "Mon écran", "Une fenêtre" or "En plus".
std::string sourceName(CastMode mode);

// The row under the AirPlay entries of the action column.
enum class NoticeRow { none, error, reason };
NoticeRow noticeRow(const MenuSnapshot& s);
// The reason row offers the way to the permission only without it.
bool reasonOffersPermission(const MenuSnapshot& s);
// While streaming: "Écran · 1920 × 1080 · son sur la télé"; nothing otherwise.
std::optional<std::string> summaryLine(const MenuSnapshot& s);

// Showing the panel reads the sources again: permitted, not locked, not a smoke run.
bool refreshesOnShow(const MenuSnapshot& s, bool smokeTest);

// The tray's look: waiting for AirPlay mirroring, then streaming, then idle.
enum class TrayLook { idle, streaming, airPlayWaiting };
TrayLook trayLook(const MenuSnapshot& s);
// "Orvanta, " and the phase.
std::string trayName(const MenuSnapshot& s);

// One line of a menu: a device or a choice, or a line that is not a button
// (a plain text, a section title, a divider).
struct MenuEntry {
  enum class Kind { choice, text, section, divider };
  Kind kind = Kind::choice;
  std::string text;
  std::string value;  // what a choice writes: a device id, a raw value
  bool checked = false;

  bool operator==(const MenuEntry&) const = default;
};

// The TV card: the menu's name, its entries, the note under it.
std::string destinationName(const MenuSnapshot& s);
std::vector<MenuEntry> destinationEntries(const MenuSnapshot& s);
bool destinationDisabled(const MenuSnapshot& s);
// "Même Wi-Fi que ton Mac." with nothing found (or why the search could not
// run), "AirPlay · bêta" for an AirPlay TV, else nothing.
std::optional<std::string> destinationNote(const MenuSnapshot& s);

// The picture card: title " · " subtitle per priority, and the qualities.
std::string priorityTitle(CastPriority priority);
std::vector<MenuEntry> priorityEntries(const MenuSnapshot& s);
// "720p", "1080p", "4K", else width " × " height.
std::string qualityShortText(const VideoQuality& quality);
// The ten presets, then 4K while offered, then the custom line for a custom quality.
std::vector<MenuEntry> qualityEntries(const MenuSnapshot& s);

// The source section: the mode tiles offered (screen and extended for a
// Cast TV, extended alone for an AirPlay TV) and how each is drawn.
std::vector<CastMode> offeredModes(const MenuSnapshot& s);
struct ModeTile {
  kit::Doodle doodle;
  std::int64_t seed;        // 13 × (case index + 1)
  std::int64_t markerSeed;  // characters of the raw value
};
ModeTile modeTile(CastMode mode);
// 1, 2, 4 for a Cast TV; 1, 2 for an AirPlay TV.
std::vector<std::int64_t> screenCounts(const MenuSnapshot& s);
// Application " — " title, with "App" and "Sans titre" for what is missing.
std::string windowRowText(const ShareableWindow& window);
std::string selectedWindowName(const MenuSnapshot& s);
// The source menu: displays in screen mode, else windows.
std::string sourceMenuName(const MenuSnapshot& s);
std::string sourceMenuLabel(const MenuSnapshot& s);
std::vector<MenuEntry> sourceEntries(const MenuSnapshot& s);

// Text for a QAction or a button: "&" doubled (else a mnemonic), control
// characters as spaces (a tab starts a shortcut column).
std::string actionText(const std::string& text);

}  // namespace menu
}  // namespace pelorin::app
