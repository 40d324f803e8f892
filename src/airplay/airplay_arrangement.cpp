/*
 * Records the computer's displays once, at construction, and later turns a plan into a single
 * display server transaction. Displays are read through onlineDisplays(), which converts the
 * server's records into the form the AirPlay functions work on. configure() drops the modes
 * already in place, then releases mirrors, sets modes, adds the new mirror and places origins, in
 * that order. A step that fails inside the open transaction cancels it and leaves by exception, so
 * completion is reached only when all steps were accepted.
 */
#include "airplay/airplay_arrangement.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "displays/display_arrangement.h"
#include "displays/display_events.h"

namespace pelorin {

namespace {

using ArrangementError = DisplayArrangement::ArrangementError;
using platform::DisplayError;
using platform::DisplayMode;
using platform::kDisplaySuccess;

// Points and pixels both count: 1920x1080 drawn at 3840x2160 pixels differs from 1920x1080 drawn
// at 1920x1080.
bool sameSize(const DisplayMode& a, const DisplayMode& b) {
  return a.width == b.width && a.height == b.height && a.pixelWidth == b.pixelWidth &&
         a.pixelHeight == b.pixelHeight;
}

// Rounded half away from zero; nothing when that is no signed 32-bit number.
std::optional<std::int32_t> wholePoint(double v) {
  double r = std::round(v);
  // The range is tested after rounding: 2147483647.4 passes, 2147483647.5 becomes 2147483648 and
  // is refused. Casting an out-of-range double would be undefined.
  if (!std::isfinite(r) || r < -2147483648.0 || r > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(r);
}

// Runs one call of the transaction; on failure cancels it and throws.
void check(platform::DisplayConfiguration& configuration, DisplayError error) {
  if (error == kDisplaySuccess) return;
  configuration.cancel();
  throw ArrangementError::configuration(error);
}

}  // namespace

AirPlayArrangement::AirPlayArrangement(std::shared_ptr<platform::DisplayServer> server) : server_(std::move(server)) {
  DisplayEvents::shared().start();
  const auto displays = onlineDisplays(*server_);
  // Our virtual displays are left out by their vendor number alone.
  macMain_ = AirPlay::macMain(displays, {});
  Point o;
  if (macMain_) {
    auto main = std::find_if(displays.begin(), displays.end(),
                             [&](const AirPlayDisplay& d) { return d.id == *macMain_; });
    if (main != displays.end()) o = main->bounds.origin();
  }
  // Displays that mirror another of the computer's displays are left out here. With the main one
  // at (100, 50), a neighbour at (2020, 50) is recorded at (1920, 0).
  for (const auto& d : AirPlay::macScreens(displays)) {
    macBefore_.emplace(d.id, Rect{d.bounds.x - o.x, d.bounds.y - o.y, d.bounds.width, d.bounds.height});
    // A display whose mode cannot be read keeps its place in macBefore_ but has no entry here, so
    // the two maps may hold different ids.
    if (auto mode = server_->currentMode(d.id)) macModesBefore_.emplace(d.id, *mode);
  }
}

std::vector<AirPlayDisplay> AirPlayArrangement::onlineDisplays(platform::DisplayServer& server) {
  std::vector<AirPlayDisplay> list;
  auto infos = server.onlineDisplayInfos();
  if (!infos) return list;
  for (const auto& info : *infos) {
    AirPlayDisplay d;
    d.id = info.id;
    d.vendor = info.vendor;
    d.model = info.model;
    d.serial = info.serial;
    d.builtin = info.builtin;
    d.active = info.active;
    d.main = info.main;
    d.bounds = {info.bounds.x, info.bounds.y, info.bounds.width, info.bounds.height};
    d.mirrorsID = info.mirrorsId;
    if (!info.name.empty()) d.name = info.name;
    if (info.mode) {
      d.pixelSize = {static_cast<double>(info.mode->pixelWidth), static_cast<double>(info.mode->pixelHeight)};
    }
    list.push_back(std::move(d));
  }
  return list;
}

bool AirPlayArrangement::configure(const AirPlay::Plan& plan, const std::map<std::uint32_t, DisplayMode>& modes,
                                   platform::ConfigureOption option) {
  std::map<std::uint32_t, DisplayMode> changes;
  for (const auto& [id, mode] : modes) {
    auto now = server_->currentMode(id);
    // A current mode that cannot be read counts as different, so the wanted mode is still set.
    if (!now || !sameSize(*now, mode)) changes.emplace(id, mode);
  }
  if (plan.empty() && changes.empty()) return false;

  DisplayError error = kDisplaySuccess;
  auto configuration = server_->beginConfiguration(error);
  if (error != kDisplaySuccess || !configuration) throw ArrangementError::configuration(error);

  // Releases come first so that a canvas that is itself a copy is free before it becomes the
  // master of the new mirror.
  for (std::uint32_t id : plan.unmirror) check(*configuration, configuration->configureMirror(id, 0));
  for (const auto& [id, mode] : changes) check(*configuration, configuration->configureMode(id, mode));
  if (plan.mirror) {
    check(*configuration, configuration->configureMirror(plan.mirror->slave, plan.mirror->master));
  }
  // The main display's anchor at (0, 0) goes last.
  std::vector<std::pair<std::uint32_t, Point>> origins(plan.origins.begin(), plan.origins.end());
  // The others keep their order: 1 at (0, 0), 2 and 3 elsewhere become 2, 3, 1.
  std::stable_partition(origins.begin(), origins.end(),
                        [](const auto& entry) { return entry.second != Point{0, 0}; });
  for (const auto& [id, p] : origins) {
    auto x = wholePoint(p.x), y = wholePoint(p.y);
    if (!x || !y) {
      configuration->cancel();
      throw ArrangementError::topologyChanged();
    }
    check(*configuration, configuration->configureOrigin(id, *x, *y));
  }

  if (DisplayError e = configuration->complete(option); e != kDisplaySuccess) {
    throw ArrangementError::configuration(e);  // a failed completion leaves nothing to cancel
  }
  auto& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  ++events.transactionCount;
  return true;
}

}  // namespace pelorin
