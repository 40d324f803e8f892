// The configurations the engine asks for, and the pointer's forbidden zones.
#include <algorithm>
#include <cmath>

#include "airplay/airplay.h"

namespace pelorin::AirPlay {

namespace {

// The first display of each number.
std::map<std::uint32_t, const AirPlayDisplay*> indexed(const DisplayList& displays) {
  // The pointers lead into the caller's list, which must outlive the index and stay unchanged.
  std::map<std::uint32_t, const AirPlayDisplay*> index;
  for (const auto& d : displays) index.emplace(d.id, &d);
  return index;
}

const AirPlayDisplay* lookUp(const std::map<std::uint32_t, const AirPlayDisplay*>& index, std::uint32_t id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

std::vector<std::uint32_t> masters(std::uint32_t canvas, std::optional<std::uint32_t> tv) {
  if (tv) return {*tv, canvas};
  return {canvas};
}

// Halves away from zero.
Point rounded(Point p) { return {std::round(p.x), std::round(p.y)}; }

// The first rectangle is taken as it is; starting from an empty one would pull the origin into the
// union.
Rect united(const std::optional<Rect>& a, const Rect& b) { return a ? a->united(b) : b; }

// Touching edges do not overlap: x from 0 to 1920 against 1920 to 3840 gives width 0.
bool overlapsWithArea(const Rect& a, const Rect& b) {
  double width = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
  double height = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
  return width > 0 && height > 0;
}

}  // namespace

// Lines the desktop up from left to right: the computer's displays, the work screens, the canvas,
// then an extended TV. With the computer's ending at 1920 and a work group 1280 wide, the canvas
// goes to x = 3200. Only differences from the current state enter the plan, so a settled layout
// gives an empty one and configure() opens no transaction.
Plan plan(const DisplayList& current, const std::map<std::uint32_t, Rect>& macBefore, std::uint32_t macMain,
          const std::vector<WorkScreen>& work, std::uint32_t canvas, std::optional<std::uint32_t> tv,
          AirPlayLink link, bool wantMirror) {
  const auto index = indexed(current);
  const AirPlayDisplay* tvDisplay = tv ? lookUp(index, *tv) : nullptr;

  auto copied = copies(masters(canvas, tv), current, canvas, tv);
  std::set<std::uint32_t> released(copied.begin(), copied.end());

  // A new mirror needs both the TV and the canvas online, and is not asked for again once the TV
  // mirrors the canvas.
  bool mirroringNow = link != AirPlayLink::mirroringCanvas && wantMirror && tvDisplay &&
                      tvDisplay->mirrorsID != canvas && lookUp(index, canvas);
  if (mirroringNow && tvDisplay->mirrorsID != 0) {
    std::uint32_t other = tvDisplay->mirrorsID;
    bool isWork = std::any_of(work.begin(), work.end(), [&](const WorkScreen& w) { return w.id == other; });
    // The display the TV has been showing is released too, unless it is a work screen. Being in
    // this set also makes its origin be restated below.
    if (lookUp(index, other) && !isWork) released.insert(other);
  }

  // Wanted places, and U, the union of the computer's displays.
  std::map<std::uint32_t, Point> wanted;
  std::optional<Rect> macUnion;
  Point o;
  if (auto it = macBefore.find(macMain); it != macBefore.end()) o = it->second.origin();
  for (const auto& [n, r] : macBefore) {
    Rect shifted{r.x - o.x, r.y - o.y, r.width, r.height};
    wanted[n] = shifted.origin();
    macUnion = united(macUnion, shifted);
  }
  // With nothing recorded, the main display alone stands in at its current size. If it is offline
  // the size is zero and the next group starts at x = 0.
  if (!macUnion) {
    wanted[macMain] = {0, 0};
    const AirPlayDisplay* main = lookUp(index, macMain);
    macUnion = Rect{0, 0, main ? main->bounds.width : 0, main ? main->bounds.height : 0};
  }
  const Rect u = *macUnion;
  double right = u.maxX();
  if (!work.empty()) {
    std::optional<Rect> group;
    for (const auto& w : work) group = united(group, w.frame);
    // Moves the work screens as one group, keeping their places relative to each other, with its
    // top at y = 0. Frames at x = 100 and 1380 beside a union ending at 1920 go to 1920 and 3200.
    for (const auto& w : work) wanted[w.id] = {u.maxX() + w.frame.minX() - group->minX(), w.frame.minY() - group->minY()};
    right += group->width;
  }
  const double cx = right;
  wanted[canvas] = {cx, 0};
  if (tvDisplay && !mirroringNow) {
    if (tvDisplay->mirrorsID == 0 || released.count(*tv)) wanted[*tv] = {cx + canvasSize.width, 0};
  }

  Plan result;
  result.unmirror.assign(released.begin(), released.end());
  if (mirroringNow) result.mirror = Mirror{*tv, canvas};
  // Whether display d may be given a place: not a copy that stays one, and
  // showing a picture (or about to, once released).
  auto placeable = [&](const AirPlayDisplay& d) {
    bool freed = released.count(d.id) != 0;
    if (mirroringNow && d.id == *tv) return false;
    if (d.mirrorsID != 0 && !freed) return false;
    if (!d.active && !freed) return false;
    return true;
  };
  for (const auto& [n, p] : wanted) {
    const AirPlayDisplay* d = lookUp(index, n);
    if (!d || !placeable(*d)) continue;
    Point place = rounded(p);
    // A released display gets its origin even when the bounds match, since those were reported
    // before the release.
    if (released.count(n) || place != d->bounds.origin()) result.origins[n] = place;
  }
  // Must come before the main display is restated, or a settled layout would never give an empty
  // plan.
  if (result.empty()) return {};

  // A non-empty plan restates the main display at the origin.
  const AirPlayDisplay* main = lookUp(index, macMain);
  auto mainWanted = wanted.find(macMain);
  if (main && placeable(*main) && mainWanted != wanted.end() && mainWanted->second == Point{0, 0}) {
    result.origins[macMain] = {0, 0};
  }
  return result;
}

// Sets no origins: it releases the copies and, when both are online, points the TV at the main
// display. If the TV already shows that one, no mirror is asked for.
Plan stopPlan(const DisplayList& current, std::uint32_t macMain, std::uint32_t canvas,
              std::optional<std::uint32_t> tv) {
  const auto index = indexed(current);
  auto copied = copies(masters(canvas, tv), current, canvas, tv);
  std::set<std::uint32_t> released(copied.begin(), copied.end());
  Plan result;
  if (const AirPlayDisplay* tvDisplay = tv ? lookUp(index, *tv) : nullptr) {
    std::uint32_t shown = tvDisplay->mirrorsID;
    if (shown != macMain && lookUp(index, macMain)) {
      result.mirror = Mirror{*tv, macMain};
      // The canvas is excepted here; a display that the TV was showing instead is released along
      // with the copies.
      if (shown != 0 && shown != canvas && lookUp(index, shown)) released.insert(shown);
    }
  }
  result.unmirror.assign(released.begin(), released.end());
  return result;
}

std::vector<Rect> forbidden(const DisplayList& displays, std::uint32_t canvas, std::optional<std::uint32_t> tv,
                            AirPlayLink link) {
  std::vector<std::uint32_t> candidates{canvas};
  if (link == AirPlayLink::extended && tv) candidates.push_back(*tv);
  std::vector<Rect> anchors;
  for (const auto& d : displays) {
    // Anchors are what the pointer must still be able to reach. A canvas that has become the main
    // display is its own anchor, overlaps itself and so is not forbidden.
    if (d.main || d.bounds.origin() == Point{0, 0}) anchors.push_back(d.bounds);
  }
  const auto index = indexed(displays);
  std::vector<Rect> zones;
  for (std::uint32_t id : candidates) {
    const AirPlayDisplay* d = lookUp(index, id);
    // A copy has no desktop area of its own to keep the pointer out of.
    if (!d || d->mirrorsID != 0 || d->bounds.width <= 0 || d->bounds.height <= 0) continue;
    bool anchored =
        std::any_of(anchors.begin(), anchors.end(), [&](const Rect& a) { return overlapsWithArea(a, d->bounds); });
    if (!anchored) zones.push_back(d->bounds);
  }
  return zones;
}

// Clamps the point into each rectangle shrunk by one point per side and keeps the closest result.
// From (2000, 500), a 1920x1080 rectangle at the origin gives (1919, 500), 81 away. On a tie the
// earlier rectangle wins; if none is large enough there is no result.
std::optional<Point> nearestPoint(Point point, const std::vector<Rect>& allowed) {
  std::optional<Point> best;
  double bestDistance = 0;
  for (const auto& r : allowed) {
    if (!(r.width >= 2 && r.height >= 2)) continue;  // nothing left one point inside
    Rect inner{r.x + 1, r.y + 1, r.width - 2, r.height - 2};
    Point candidate{std::min(std::max(point.x, inner.minX()), inner.maxX()),
                    std::min(std::max(point.y, inner.minY()), inner.maxY())};
    double distance = std::hypot(candidate.x - point.x, candidate.y - point.y);
    if (!best || distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace pelorin::AirPlay
