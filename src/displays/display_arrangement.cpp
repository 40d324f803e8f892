/*
 * Places a group of virtual displays beside the real ones and reads back where macOS put them. The
 * constructor records the arrangement before the virtual displays exist; apply then checks that
 * only those displays were added and runs the first placement, and move repeats it with new
 * settings, using the identities that apply stored. Both end in configure, which computes frames
 * within the group, turns them into desktop origins, reduces those to the needed steps and sends
 * them as one transaction. Displays are matched across snapshots by UUID, not by numeric id.
 */
#include "displays/display_arrangement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/log.h"
#include "base/localized.h"
#include "displays/display_events.h"

namespace pelorin {

namespace {

using platform::DisplayError;
using platform::kDisplaySuccess;

double roundAway(double v) { return std::round(v); }  // halves away from zero

Point rounded(Point p) { return {roundAway(p.x), roundAway(p.y)}; }

const std::pair<const std::string, DisplayArrangement::Display>* byId(const DisplayArrangement::Snapshot& snapshot,
                                                                      std::uint32_t id) {
  for (const auto& entry : snapshot.displays) {
    if (entry.second.id == id) return &entry;
  }
  return nullptr;
}

// Casting a NaN or an out-of-range double to an integer is undefined, so configure tests each
// origin with this first.
bool fitsInt32(double v) { return std::isfinite(v) && v >= -2147483648.0 && v <= 2147483647.0; }

}  // namespace

// --- ArrangementError ---

DisplayArrangement::ArrangementError::ArrangementError(Kind kind, DisplayError code)
    : kind_(kind), code_(code), text_(errorDescription()) {}

// The constructor calls this to fill text_, so kind_ must be declared before text_ in the class.
// Storing the text lets what() return a pointer that lives as long as the error.
std::string DisplayArrangement::ArrangementError::errorDescription() const {
  switch (kind_) {
    case Kind::configuration:
      return L("macOS n’a pas pu appliquer la disposition du second écran. Réessaie après avoir quitté les apps en "
               "plein écran.");
    case Kind::unavailable:
      return L("Impossible de lire la disposition des écrans. Réessaie une fois les écrans disponibles.");
    case Kind::topologyChanged:
      return L("Les écrans ont changé pendant la préparation. Relance la diffusion.");
    case Kind::mirrored:
      return L("Désactive la recopie vidéo dans les réglages Écrans de macOS pour positionner le second écran.");
  }
  return {};
}

const char* DisplayArrangement::ArrangementError::what() const noexcept { return text_.c_str(); }

// --- Snapshot ---

bool DisplayArrangement::Snapshot::hasSameConfiguration(const Snapshot& other) const {
  if (displays.size() != other.displays.size()) return false;
  for (const auto& [identity, d] : displays) {
    auto it = other.displays.find(identity);
    if (it == other.displays.end()) return false;
    const Display& o = it->second;
    if (d.frame != o.frame || d.pixelWidth != o.pixelWidth || d.pixelHeight != o.pixelHeight ||
        d.rotation != o.rotation || d.main != o.main || d.mirrored != o.mirrored) {
      return false;
    }
  }
  return true;
}

DisplayArrangement::Snapshot DisplayArrangement::snapshot(platform::DisplayServer& server) {
  auto ids = server.activeDisplays();
  if (!ids || ids->empty()) throw ArrangementError::unavailable();
  Snapshot result;
  // All or nothing: one display without information, UUID or mode fails the whole snapshot,
  // because a partial one would look as if a display had been unplugged.
  for (std::uint32_t id : *ids) {
    auto info = server.display(id);
    if (!info || info->uuid.empty()) throw ArrangementError::unavailable();
    if (result.displays.count(info->uuid)) throw ArrangementError::unavailable();
    if (!info->mode) throw ArrangementError::unavailable();
    result.displays[info->uuid] = Display{id,
                                          {info->bounds.x, info->bounds.y, info->bounds.width, info->bounds.height},
                                          info->mode->pixelWidth,
                                          info->mode->pixelHeight,
                                          info->rotation,
                                          info->main,
                                          info->inMirrorSet};
  }
  return result;
}

// --- Placement ---

DisplayArrangement::DisplayArrangement(std::shared_ptr<platform::DisplayServer> server, base::MainQueue& queue)
    : server_(std::move(server)), queue_(queue) {
  // Must run before the virtual displays appear, since canApply refuses when before already holds
  // one. Later placements are also computed from this snapshot.
  before = snapshot(*server_);
}

DisplayArrangement::~DisplayArrangement() = default;

bool DisplayArrangement::canApply(const Snapshot& before, const Snapshot& current,
                                  const std::vector<std::string>& virtualIdentities) {
  if (virtualIdentities.empty()) return false;
  for (const auto& identity : virtualIdentities) {
    if (before.displays.count(identity)) return false;
  }
  // The displays present must be exactly the earlier ones plus the virtual ones, so a screen
  // plugged in or removed meanwhile refuses the placement.
  std::set<std::string> expected(virtualIdentities.begin(), virtualIdentities.end());
  for (const auto& entry : before.displays) expected.insert(entry.first);
  std::set<std::string> present;
  for (const auto& entry : current.displays) present.insert(entry.first);
  if (expected != present) return false;
  if (before.displays.empty()) return false;
  const std::string& anchor = before.displays.begin()->first;  // smallest identity
  auto currentAnchor = current.displays.find(anchor);
  if (currentAnchor == current.displays.end()) return false;
  // Adding a virtual display may move the desktop's zero point, so a common shift is allowed. If
  // real displays at x = 0 and 1440 are now at 1920 and 3360, dx is 1920 for both and they pass;
  // 1920 and 3000 would mean that one moved against the other.
  double dx = currentAnchor->second.frame.minX() - before.displays.begin()->second.frame.minX();
  double dy = currentAnchor->second.frame.minY() - before.displays.begin()->second.frame.minY();
  bool virtualIsMain = false;
  for (const auto& identity : virtualIdentities) {
    auto it = current.displays.find(identity);
    if (it != current.displays.end() && it->second.main) virtualIsMain = true;
  }
  for (const auto& [identity, b] : before.displays) {
    const Display& c = current.displays.at(identity);
    if (b.frame.width != c.frame.width || b.frame.height != c.frame.height || b.pixelWidth != c.pixelWidth ||
        b.pixelHeight != c.pixelHeight || b.rotation != c.rotation || b.mirrored != c.mirrored) {
      return false;
    }
    // The one accepted change is a real display losing the main role to a virtual one. A real
    // display that gains the role refuses the placement.
    if (b.main != c.main && !(b.main && !c.main && virtualIsMain)) return false;
    if (c.frame.minX() - b.frame.minX() != dx || c.frame.minY() - b.frame.minY() != dy) return false;
  }
  return true;
}

void DisplayArrangement::apply(const std::vector<std::uint32_t>& virtualDisplayIDs, const TileLayout& newLayout,
                               DisplayPosition newPosition, bool makeMain, const Modes& modes,
                               std::optional<Size> pointSize, const std::map<std::uint32_t, Rect>& frames,
                               std::int64_t newMainTile) {
  if (applied) return;
  Snapshot current = snapshot(*server_);
  std::vector<std::string> identities;
  for (std::uint32_t id : virtualDisplayIDs) {
    if (const auto* entry = byId(current, id)) identities.push_back(entry->first);
  }
  if (identities.size() < virtualDisplayIDs.size()) throw ArrangementError::topologyChanged();
  if (!canApply(before, current, identities)) throw ArrangementError::topologyChanged();
  for (const auto& entry : current.displays) {
    if (entry.second.mirrored) throw ArrangementError::mirrored();
  }
  // Stored in the order of virtualDisplayIDs, because groupFrames uses the index as the tile
  // number. applied stays unset if the transaction throws, so apply can be tried again.
  virtualIdentities = identities;
  layout = newLayout;
  mainTile = newMainTile;
  setGroupLayout(frames, current);
  configure(current, newPosition, makeMain, modes, pointSize);
}

void DisplayArrangement::move(DisplayPosition newPosition, bool makeMain, const Modes& modes,
                              std::optional<Size> pointSize, const std::map<std::uint32_t, Rect>& frames,
                              std::optional<std::int64_t> newMainTile) {
  if (virtualIdentities.empty()) throw ArrangementError::topologyChanged();
  Snapshot current = snapshot(*server_);
  // Empty frames keep the group layout of the previous placement, and a missing newMainTile keeps
  // the previous main tile.
  if (!frames.empty()) setGroupLayout(frames, current);
  if (newMainTile) mainTile = *newMainTile;
  for (const auto& entry : current.displays) {
    if (entry.second.mirrored) throw ArrangementError::mirrored();
  }
  configure(current, newPosition, makeMain, modes, pointSize);
}

void DisplayArrangement::setGroupLayout(const std::map<std::uint32_t, Rect>& frames, const Snapshot& snapshot) {
  groupLayout.clear();
  for (const auto& [id, rect] : frames) {
    if (const auto* entry = byId(snapshot, id)) groupLayout[entry->first] = rect;
  }
}

std::vector<std::pair<std::string, Rect>> DisplayArrangement::groupFrames(const Snapshot& snapshot,
                                                                          std::optional<Size> pointSize) const {
  std::vector<std::pair<std::string, Rect>> result;
  for (std::size_t i = 0; i < virtualIdentities.size(); ++i) {
    const std::string& identity = virtualIdentities[i];
    auto group = groupLayout.find(identity);
    if (group != groupLayout.end()) {
      result.emplace_back(identity, group->second);
      continue;
    }
    auto display = snapshot.displays.find(identity);
    if (display == snapshot.displays.end()) throw ArrangementError::topologyChanged();
    Size size = pointSize ? *pointSize : display->second.frame.size();
    Point offset = layout.desktopOffset(static_cast<std::int64_t>(i), size);
    result.emplace_back(identity, Rect{offset.x, offset.y, size.width, size.height});
  }
  // Moves the main tile to the front and keeps the order of the rest: with tiles A, B, C and
  // mainTile 2 the result is C, A, B. origins treats the front entry as the one to make main. An
  // index outside the list, such as -1, changes nothing.
  if (mainTile >= 0 && mainTile < static_cast<std::int64_t>(result.size())) {
    std::rotate(result.begin(), result.begin() + mainTile, result.begin() + mainTile + 1);
  }
  return result;
}

void DisplayArrangement::configure(const Snapshot& current, DisplayPosition newPosition, bool makeMain,
                                   const Modes& modes, std::optional<Size> pointSize) {
  auto virtuals = groupFrames(current, pointSize);
  // Computed from before rather than current, so repeated moves do not add up, and real displays
  // return to their first positions when makeMain is false.
  Origins targets = origins(before, virtuals, newPosition, makeMain);
  std::map<std::string, platform::DisplayMode> keyed;
  for (const auto& [id, mode] : modes) {
    if (const auto* entry = byId(current, id)) keyed[entry->first] = mode;
  }
  configure(*server_, targets, current, keyed);
  reasserts = 0;
  position = newPosition;
  applied = snapshot(*server_);
  intended = accepted(targets, *applied);
}

DisplayArrangement::Origins DisplayArrangement::origins(const Snapshot& before,
                                                        const std::vector<std::pair<std::string, Rect>>& virtuals,
                                                        DisplayPosition position, bool makeMain) {
  if (before.displays.empty() || virtuals.empty()) throw ArrangementError::unavailable();
  for (const auto& [identity, rect] : virtuals) {
    if (before.displays.count(identity) || !(rect.width > 0) || !(rect.height > 0)) {
      throw ArrangementError::unavailable();
    }
  }
  const Rect& first = virtuals.front().second;
  // group grows to the bounding box of the tiles. Its own offset is subtracted below, so the
  // frames need not start at 0,0.
  Rect group = first;
  for (const auto& entry : virtuals) group = group.united(entry.second);

  // The map is in ascending identity order; ties keep the smaller identity.
  const Display* anchor = nullptr;
  for (const auto& [identity, d] : before.displays) {
    if (!anchor) {
      anchor = &d;
      continue;
    }
    bool better = false;
    // Picks the real display that reaches furthest towards the requested side, so the group lands
    // outside the whole desktop on that side.
    switch (position) {
      case DisplayPosition::left: better = d.frame.minX() < anchor->frame.minX(); break;
      case DisplayPosition::right: better = d.frame.maxX() > anchor->frame.maxX(); break;
      case DisplayPosition::above: better = d.frame.minY() < anchor->frame.minY(); break;
      case DisplayPosition::below: better = d.frame.maxY() > anchor->frame.maxY(); break;
    }
    if (better) anchor = &d;
  }
  const Rect& a = anchor->frame;
  Point corner;
  // y grows downwards, so above subtracts the group's height. For an anchor of 1440 by 900 at 0,0
  // and a group of 1920 by 1080, left gives -1920,0, right 1440,0, above 0,-1080 and below 0,900.
  switch (position) {
    case DisplayPosition::left: corner = {a.minX() - group.width, a.minY()}; break;
    case DisplayPosition::right: corner = {a.maxX(), a.minY()}; break;
    case DisplayPosition::above: corner = {a.minX(), a.minY() - group.height}; break;
    case DisplayPosition::below: corner = {a.minX(), a.maxY()}; break;
  }
  // macOS treats the display at 0,0 as main, so shifting everything by the first tile's position
  // makes that tile main. With the tile at 1440,0 the shift is 1440,0: the tile lands on 0,0 and a
  // real display from 0,0 moves to -1440,0.
  Point shift = makeMain ? Point{first.minX() - group.minX() + corner.x, first.minY() - group.minY() + corner.y}
                         : Point{0, 0};
  Origins result;
  for (const auto& [identity, d] : before.displays) {
    result[identity] = {d.frame.minX() - shift.x, d.frame.minY() - shift.y};
  }
  // Take two 1920-wide tiles right of a 1440-wide display at 0,0, the second tile being main:
  // corner.x is 1440 and shift.x is 1920 + 1440 = 3360, so the first tile goes to 0 + 1440 - 3360
  // = -1920 and the second to 0.
  for (const auto& [identity, r] : virtuals) {
    result[identity] = {r.minX() - group.minX() + corner.x - shift.x, r.minY() - group.minY() + corner.y - shift.y};
  }
  return result;
}

std::vector<DisplayArrangement::Step> DisplayArrangement::steps(const Origins& origins, const Snapshot& snapshot,
                                                                const std::map<std::string, ModeSize>& modes) {
  std::vector<std::pair<std::string, Point>> ordered;
  // Displays bound for 0,0 go last, so the others have been given their new places in the
  // transaction before the main display takes that spot.
  for (const auto& entry : origins) {
    if (entry.second != Point{0, 0}) ordered.push_back(entry);
  }
  for (const auto& entry : origins) {
    if (entry.second == Point{0, 0}) ordered.push_back(entry);
  }
  std::vector<Step> result;
  bool counted = false;
  for (const auto& [identity, origin] : ordered) {
    Point p = rounded(origin);
    auto display = snapshot.displays.find(identity);
    const Display* d = display == snapshot.displays.end() ? nullptr : &display->second;
    auto mode = modes.find(identity);
    bool modeChanges = false;
    if (mode != modes.end()) {
      const ModeSize& m = mode->second;
      // The frame may be fractional while mode sizes are whole, so it is truncated first. A
      // display missing from the snapshot counts as changed, and configure then reports the
      // topology change.
      modeChanges = !d || static_cast<std::int64_t>(std::trunc(d->frame.width)) != m.width ||
                    static_cast<std::int64_t>(std::trunc(d->frame.height)) != m.height ||
                    d->pixelWidth != m.pixelWidth || d->pixelHeight != m.pixelHeight;
    }
    if (modeChanges) {
      result.push_back({identity, p, true});
      counted = true;
    } else if (!d || d->frame.origin() != p) {
      result.push_back({identity, p, false});
      counted = true;
    } else if (p == Point{0, 0}) {
      // A display already at 0,0 is restated when the transaction has other work, but does not set
      // counted. If only B moves, the steps are B, then A at 0,0; if nothing moves, the list is
      // empty.
      result.push_back({identity, p, false});
    }
  }
  if (!counted) return {};
  return result;
}

bool DisplayArrangement::configure(platform::DisplayServer& server, const Origins& origins, const Snapshot& snapshot,
                                   const std::map<std::string, platform::DisplayMode>& modes) {
  std::map<std::string, ModeSize> sizes;
  for (const auto& [identity, m] : modes) sizes[identity] = {m.width, m.height, m.pixelWidth, m.pixelHeight};
  auto planned = steps(origins, snapshot, sizes);
  if (planned.empty()) return false;
  DisplayError code = kDisplaySuccess;
  auto transaction = server.beginConfiguration(code);
  if (code != kDisplaySuccess || !transaction) throw ArrangementError::configuration(code);
  for (const auto& step : planned) {
    auto display = snapshot.displays.find(step.identity);
    std::optional<platform::DisplayInfo> info;
    // Asked again for each step, since the id may have passed to another display or joined a
    // mirror set after the snapshot.
    if (display != snapshot.displays.end()) info = server.display(display->second.id);
    if (display == snapshot.displays.end() || !info || info->uuid.empty() || info->uuid != step.identity ||
        display->second.mirrored || info->inMirrorSet || !fitsInt32(step.origin.x) || !fitsInt32(step.origin.y)) {
      // Failures between begin and complete cancel before throwing, so the steps already queued
      // are not left in an open transaction.
      transaction->cancel();
      throw ArrangementError::topologyChanged();
    }
    std::uint32_t id = display->second.id;
    auto mode = modes.find(step.identity);
    if (step.setsMode && mode != modes.end()) {
      code = transaction->configureMode(id, mode->second);
      if (code != kDisplaySuccess) {
        transaction->cancel();
        throw ArrangementError::configuration(code);
      }
    }
    code = transaction->configureOrigin(id, static_cast<std::int32_t>(step.origin.x),
                                        static_cast<std::int32_t>(step.origin.y));
    if (code != kDisplaySuccess) {
      transaction->cancel();
      throw ArrangementError::configuration(code);
    }
  }
  code = transaction->complete(platform::ConfigureOption::forAppOnly);
  if (code != kDisplaySuccess) throw ArrangementError::configuration(code);
  auto& events = DisplayEvents::shared();
  // The counter is shared, so it is raised under the lock, and only after complete has succeeded.
  std::lock_guard guard(events.lock);
  ++events.transactionCount;
  return true;
}

DisplayArrangement::Origins DisplayArrangement::accepted(const Origins& origins, const Snapshot& snapshot) {
  Origins result = origins;
  for (const auto& [identity, p] : origins) {
    auto display = snapshot.displays.find(identity);
    if (display == snapshot.displays.end()) continue;
    Point q = display->second.frame.origin();
    if (rounded(p) != q) {
      char line[160];
      // A translation must keep four %.0f in this order: actual x and y, then requested x and y.
      // Longer text is cut to 159 characters.
      const std::string pattern = L("Orvanta: macOS a placé un écran en %.0f,%.0f au lieu de %.0f,%.0f");
      std::snprintf(line, sizeof line, pattern.c_str(), q.x, q.y, p.x, p.y);
      base::log(line);
      result[identity] = q;
    }
  }
  return result;
}

}  // namespace pelorin
