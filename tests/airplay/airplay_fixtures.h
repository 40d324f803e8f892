/*
 * Builds display records by hand and prints the engine's values, so tests can check its decisions
 * without a display server. The makers start from display and overwrite only what sets their kind
 * apart; mirroring takes a finished record and returns a changed copy, so calls nest. The
 * transaction counter is shared by the whole process: a test compares two readings and does not
 * expect a fixed number.
 */
#pragma once
// Small display records for the AirPlay engine's tests.
#include <mutex>
#include <ostream>

#include "airplay/airplay.h"
#include "displays/display_events.h"

namespace pelorin::airplay_fixtures {

inline constexpr std::uint32_t aapl = AirPlay::airPlayVendor;
inline constexpr std::uint32_t ours = AirPlay::ownVendor;
inline constexpr std::uint32_t airp = 0x61697270;
inline constexpr std::uint32_t dell = 0x10AC;

// An active display of `vendor` with a pixel per point.
inline AirPlayDisplay display(std::uint32_t id, std::uint32_t vendor, Rect bounds) {
  AirPlayDisplay d;
  d.id = id;
  d.vendor = vendor;
  d.active = true;
  d.bounds = bounds;
  // The size counts in the choice of the TV: a display one pixel wide or high is not taken.
  d.pixelSize = bounds.size();
  return d;
}

inline AirPlayDisplay builtin(std::uint32_t id, Rect bounds, bool main = true) {
  AirPlayDisplay d = display(id, 0x610, bounds);
  d.builtin = true;
  d.main = main;
  return d;
}

inline AirPlayDisplay monitor(std::uint32_t id, Rect bounds) { return display(id, dell, bounds); }

inline AirPlayDisplay airPlayTv(std::uint32_t id, Rect bounds, std::optional<std::string> name = std::nullopt,
                                std::uint32_t model = airp) {
  AirPlayDisplay d = display(id, aapl, bounds);
  d.model = model;
  d.name = std::move(name);
  return d;
}

inline AirPlayDisplay mirroring(AirPlayDisplay d, std::uint32_t master) {
  d.mirrorsID = master;
  return d;
}

// Transactions completed so far in this process.
inline std::int64_t transactionCount() {
  auto& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  return events.transactionCount;
}

}  // namespace pelorin::airplay_fixtures

namespace pelorin {

// The operators sit in the namespaces of the types they print, where GoogleTest finds them by
// argument-dependent lookup.
inline std::ostream& operator<<(std::ostream& out, const Point& p) { return out << "(" << p.x << ", " << p.y << ")"; }

inline std::ostream& operator<<(std::ostream& out, const Rect& r) {
  return out << "(" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << ")";
}

namespace AirPlay {
inline std::ostream& operator<<(std::ostream& out, const Plan& plan) {
  out << "unmirror [";
  for (auto id : plan.unmirror) out << " " << id;
  out << " ] mirror ";
  if (plan.mirror) {
    out << plan.mirror->slave << "→" << plan.mirror->master;
  } else {
    out << "none";
  }
  out << " origins {";
  for (const auto& [id, p] : plan.origins) out << " " << id << ": " << p;
  return out << " }";
}
}  // namespace AirPlay

}  // namespace pelorin
