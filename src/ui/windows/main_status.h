#pragma once
// What the main window says, derived from one snapshot of the model and its
// discovery: the hero's stage and lines, the session bar's texts, mark and
// button. Pure functions, first matching rule wins.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/video_quality.h"
#include "cast/cast_device.h"
#include "displays/display_position.h"
#include "model/cast_mode.h"
#include "model/source_listing.h"
#include "sender/cast_priority.h"
#include "ui/kit/cast_hero.h"

namespace pelorin {
class CastModel;
}

namespace pelorin::windows {

struct MainSnapshot {
  bool busy = false;
  bool stopping = false;
  bool streaming = false;
  bool reconnecting = false;
  bool airPlayWaiting = false;
  bool permitted = true;
  bool audioOnTV = true;
  bool liveIsAirPlay = false;
  bool settingsLocked = false;
  bool selectedIsAirPlay = false;
  std::optional<std::string> error;
  std::optional<std::string> startUnavailableReason;
  // The name in the kept request of the current or last session.
  std::optional<std::string> requestDeviceName;
  std::string phase;
  std::string detail;
  std::string stats;
  std::string transportStats;
  std::string selectedDevice;
  CastMode mode = CastMode::screen;
  VideoQuality quality;
  std::vector<CastDevice> devices;  // the discovery's list
  // Names that tell look-alike TVs apart (device id → name to show).
  std::map<std::string, std::string> distinctNames;
  // What the source and image steps read besides.
  bool loading = false;
  bool virtualAvailable = true;
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;
  std::uint32_t selectedDisplay = 0;
  std::uint32_t selectedWindow = 0;
  DisplayPosition placement = DisplayPosition::right;
  std::int64_t screenCount = 1;
  CastPriority priority = CastPriority::reactive;
  std::optional<std::int64_t> ultraHDFrameRate;
  // The discovery's status line, and whether its last search could not run.
  std::string discoveryNote;
  bool searchFailed = false;

  static MainSnapshot of(const CastModel& model);
};

namespace main_status {

// The name a TV is listed under: its own, or the one that tells it apart
// from a look-alike.
std::string listedName(const MainSnapshot& s, const CastDevice& device);

// Actions that start work are held.
bool locked(const MainSnapshot& s);
// The TV choice and the mode tiles are held.
bool deviceLocked(const MainSnapshot& s);

kit::CastStage heroStage(const MainSnapshot& s);
std::string heroTVName(const MainSnapshot& s);
std::string heroTVDetail(const MainSnapshot& s);
std::string heroSourceName(const MainSnapshot& s);
// "w × h", presets alike.
std::string qualitySize(const VideoQuality& quality);
// "Écran", "Fenêtre", "Second écran", through the strings table.
std::string modeLabel(CastMode mode);

std::string primaryTitle(const MainSnapshot& s);
std::string statusTitle(const MainSnapshot& s);
std::string statusDetail(const MainSnapshot& s);
enum class Mark { warning, spinner, liveDot, idleDot };
Mark statusMark(const MainSnapshot& s);
// The detail shows the error (and is drawn in the line colour).
bool detailShowsError(const MainSnapshot& s);
bool showsMeasures(const MainSnapshot& s);
// The button stops (secondary kind) rather than starts.
bool primaryStops(const MainSnapshot& s);
bool primaryEnabled(const MainSnapshot& s);

}  // namespace main_status

// A drawing seed from a name: the sum of its Unicode scalar values (decoded
// from UTF-8) modulo 997.
std::int64_t sketchSeed(std::string_view text);

}  // namespace pelorin::windows
