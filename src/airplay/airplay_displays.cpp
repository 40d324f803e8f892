// Which display is the TV, which are the computer's own, and how the TV is
// linked.
#include <algorithm>
#include <cmath>

#include "airplay/airplay.h"
#include "base/utf8_text.h"
#include "base/localized.h"

namespace pelorin::AirPlay {

namespace {

// Covers ASCII only: the space and the bytes from tab to carriage return. It serves the path where
// the text could not be decoded.
bool isSpaceOrNewlineByte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trimmed of white space and line breaks at both ends, then lower-cased.
std::string folded(const std::string& text) {
  // Text that does not decode is still trimmed and lower-cased bytewise below, so two such names
  // can be compared. " Salon TV" and "salon tv" both fold to "salon tv".
  if (auto decoded = utf8::decode(text)) {
    return utf8::lowercased(utf8::encode(utf8::trimmed(*decoded, utf8::isSpaceOrNewline)));
  }
  std::string_view view = text;
  while (!view.empty() && isSpaceOrNewlineByte(view.front())) view.remove_prefix(1);
  while (!view.empty() && isSpaceOrNewlineByte(view.back())) view.remove_suffix(1);
  return utf8::lowercased(view);
}

// Names come from the display service, for an AirPlay TV from the network:
// they are only ever compared.
bool sameName(const std::string& a, const std::string& b) { return folded(a) == folded(b); }

// A missing name on either side is no match here, whereas tv() lets a missing name pass for a lone
// candidate.
bool namedAs(const AirPlayDisplay& display, const std::optional<std::string>& expectedName) {
  return expectedName && display.name && sameName(*expectedName, *display.name);
}

// Built in, or neither ours nor an AirPlay display.
bool isMacDisplay(const AirPlayDisplay& display) {
  return display.builtin || (display.vendor != ownVendor && display.vendor != airPlayVendor);
}

// Works on its own copy, so the caller's list keeps its order. Lowest id first makes the choices
// below independent of the order the server lists displays in.
DisplayList sortedById(DisplayList list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const AirPlayDisplay& a, const AirPlayDisplay& b) { return a.id < b.id; });
  return list;
}

// Zero when the origin lies in the rectangle or on its edge. For x from 1920 to 3840 and y from
// -200 to 880, dx is 1920 and dy is 0, giving 1920.
double distanceFromOrigin(const Rect& r) {
  double dx = std::max({0.0, r.minX(), -r.maxX()});
  double dy = std::max({0.0, r.minY(), -r.maxY()});
  return std::hypot(dx, dy);
}

}  // namespace

// The text is looked up on the first call and kept for the life of the process, so the returned
// reference stays valid.
const std::string& canvasName() {
  static const std::string name = L("Orvanta — Toile TV");
  return name;
}

// Narrows the list by vendor, picture size, and model or name, then prefers a name match, lowest
// id first. Without one, two or more candidates give nothing rather than a guess.
std::optional<std::uint32_t> tv(const DisplayList& displays, const DisplaySet& ours, const DisplaySet& presentBefore,
                                const std::optional<std::string>& expectedName) {
  DisplayList candidates;
  for (const auto& d : displays) {
    if (d.vendor != airPlayVendor || d.builtin || ours.count(d.id)) continue;
    if (!(d.pixelSize.width > 1 && d.pixelSize.height > 1)) continue;
    if (displayModels.count(d.model) || namedAs(d, expectedName)) candidates.push_back(d);
  }
  candidates = sortedById(std::move(candidates));
  // A display that was already there before is dropped unless it carries the expected name; a new
  // one may stay on its model alone.
  std::erase_if(candidates,
                [&](const AirPlayDisplay& d) { return presentBefore.count(d.id) && !namedAs(d, expectedName); });
  for (const auto& d : candidates) {
    if (namedAs(d, expectedName)) return d.id;
  }
  if (candidates.size() == 1) {
    // A lone candidate that carries another TV's name is that other TV.
    const AirPlayDisplay& only = candidates.front();
    if (!only.name || !expectedName) return only.id;
  }
  return std::nullopt;
}

// Ids are gathered in full before copies are removed, because a copy may be listed ahead of its
// master. If 2 mirrors 1, only 1 stays; a display mirroring the canvas also stays, since the
// canvas is not among these ids.
DisplayList macScreens(const DisplayList& displays) {
  DisplayList kept;
  DisplaySet ids;
  for (const auto& d : displays) {
    if (!isMacDisplay(d)) continue;
    kept.push_back(d);
    ids.insert(d.id);
  }
  std::erase_if(kept, [&](const AirPlayDisplay& d) { return ids.count(d.mirrorsID) != 0; });
  return kept;
}

// The main flag may sit on a display that is not the computer's, so there are fallbacks: the
// built-in one, the only one, then the one nearest the origin.
std::optional<std::uint32_t> macMain(const DisplayList& displays, const DisplaySet& ours) {
  DisplayList candidates;
  for (const auto& d : displays) {
    if (!ours.count(d.id) && isMacDisplay(d)) candidates.push_back(d);
  }
  candidates = sortedById(std::move(candidates));
  if (candidates.empty()) return std::nullopt;
  for (const auto& d : candidates) {
    if (d.main) return d.id;
  }
  for (const auto& d : candidates) {
    if (d.builtin) return d.id;
  }
  if (candidates.size() == 1) return candidates.front().id;
  const AirPlayDisplay* nearest = &candidates.front();
  double best = distanceFromOrigin(nearest->bounds);
  for (const auto& d : candidates) {
    double distance = distanceFromOrigin(d.bounds);
    // Strictly nearer, so a tie keeps the lowest id.
    if (distance < best) {
      best = distance;
      nearest = &d;
    }
  }
  return nearest->id;
}

AirPlayLink link(std::optional<std::uint32_t> tv, const DisplayList& displays, std::uint32_t canvas) {
  if (!tv) return AirPlayLink::waiting;
  auto found = std::find_if(displays.begin(), displays.end(), [&](const AirPlayDisplay& d) { return d.id == *tv; });
  if (found == displays.end()) return AirPlayLink::waiting;
  const AirPlayDisplay& t = *found;
  // Tested before the other displays are looked at: a TV on the canvas counts as linked even if
  // another display mirrors the canvas too.
  if (t.mirrorsID == canvas) return AirPlayLink::mirroringCanvas;
  for (const auto& d : displays) {
    if (d.id == *tv) continue;
    if (d.id == canvas) {
      // A canvas that is itself a copy would not show its own picture, so this is not a usable
      // extended state.
      if (d.mirrorsID != 0) return AirPlayLink::mirroringOther;
    } else if (d.mirrorsID == *tv || d.mirrorsID == canvas) {
      return AirPlayLink::mirroringOther;
    }
  }
  return t.mirrorsID == 0 ? AirPlayLink::extended : AirPlayLink::mirroringOther;
}

// Finds the mirrors to release: the canvas if it is a copy, copies of a master, and copies whose
// master is offline. With TV 7 and canvas 9 as masters, 3 mirroring 9 is returned, 4 mirroring an
// online 1 is not, and 5 mirroring an absent 12 is. The TV is left out, as its own mirror is
// decided by the plans.
std::vector<std::uint32_t> copies(const std::vector<std::uint32_t>& masters, const DisplayList& displays,
                                  std::uint32_t canvas, std::optional<std::uint32_t> tv) {
  DisplaySet online;
  for (const auto& d : displays) online.insert(d.id);
  std::vector<std::uint32_t> result;
  for (const auto& d : displays) {
    if (d.mirrorsID == 0 || (tv && d.id == *tv)) continue;
    bool ofMaster = std::find(masters.begin(), masters.end(), d.mirrorsID) != masters.end();
    if (d.id == canvas || ofMaster || !online.count(d.mirrorsID)) result.push_back(d.id);
  }
  return result;
}

}  // namespace pelorin::AirPlay
