#pragma once
// The smoke-test launch mode: the application puts its model into a chosen
// state with made-up TVs, renders its windows to PNG files beside the
// executable, prints one result line and quits; or it renders the
// application icon to a given path. No network, no user settings.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "base/main_queue.h"
#include "cast/cast_device.h"

namespace pelorin {
class CastModel;
}

namespace pelorin::app {

struct SmokeOptions {
  bool test = false;                 // "--ui-smoke-test"
  std::optional<std::string> icon;   // "--ui-smoke-icon=": everything after the first "="
  std::string state = "permission";  // "--ui-smoke-state=": the text after the last "="
  bool dark = false;
  bool light = false;
  bool tiles = false;
  bool compact = false;
  bool menu = false;
  bool arrange = false;
  // "--ui-smoke-keep-open": after the pictures and the line the windows stay
  // up, drawn at a fixed instant, until the program is told to quit: tests
  // read them on a real display and compare them with the pictures.
  bool keepOpen = false;

  // Exact matches, except the two options ending in "=", which match as
  // prefixes (the first matching argument counts).
  static SmokeOptions parse(const std::vector<std::string>& arguments);
};

// The stored switch of the panel's arrangement group, and its default.
inline constexpr char kArrangementOpenKey[] = "panel.arrangementOpen";
bool arrangementOpen(const base::Defaults& defaults, const SmokeOptions& options);

namespace UISmoke {

inline constexpr base::Duration kSettle = std::chrono::milliseconds(1200);
inline constexpr base::Duration kPictures = std::chrono::milliseconds(800);
inline constexpr base::Duration kIconDelay = std::chrono::milliseconds(300);
inline constexpr int kWidth = 940, kHeight = 760;
inline constexpr int kCompactWidth = 880, kCompactHeight = 700;

// "app.pelorin.ui-smoke." and this process's id: the name of one run's settings.
const std::string& domain();

// Where the model keeps its settings: a smoke run's own store in memory (so
// nothing reaches the disk, even after a crash), the forced-4K launch's own
// file, or the user's settings file.
struct SettingsChoice {
  std::unique_ptr<base::Defaults> defaults;
  bool forceUltraHD = false;
};
SettingsChoice settings(const SmokeOptions& options, bool ultraHDForced, bool lab);
// The forced-4K launch's file, beside the normal settings.
std::filesystem::path ultraHDSettingsPath(bool lab);

// The made-up TVs: two Cast TVs and an AirPlay TV.
std::vector<CastDevice> previewDevices();

// The kit's clock stops at a fixed instant (its timers still run): boiling
// lines and animations hold still, so the windows on screen and their
// pictures show the same instant.
void holdStill();

// Puts the model into the options' state: appearance, permission, mode,
// quality, tiles, TVs, then the state's own published values.
void prepare(CastModel& model, const SmokeOptions& options);

struct Run {
  base::MainQueue& queue;
  SmokeOptions options;
  std::filesystem::path folder;                    // where the pictures go
  std::function<void()> quit;                      // the orderly quit
  std::function<void(int)> exit;                   // ends the process now with this status
  std::function<void(const std::string&)> print;   // one line on standard output
  // The run's settings, where the panel's arrangement switch lives; none:
  // the panel's picture keeps it in memory.
  base::Defaults* store = nullptr;
  // The model is in the state already (prepared before the windows showed):
  // preparing it again would restart the pretended session.
  bool prepared = false;
};

// Returns at once after the set-up; the pictures, the result line and the
// quit (none with keepOpen) follow from the queue after fixed delays. A picture that cannot be
// made or written, or no main window, ends the run with a "UI_SMOKE_FAIL"
// line and status 1.
void run(CastModel& model, Run run);

// One line on standard output, flushed at once.
void printLine(const std::string& line);

}  // namespace UISmoke
}  // namespace pelorin::app
