/*
 * Keeps a list of changed source rectangles for each known surface. add() extends all the lists,
 * while take() hands one over and empties it. A surface becomes known at its first take(), which
 * asks for a whole conversion, so earlier changes need no record.
 */
#include "platform/capture/picture_damage.h"

#include <algorithm>
#include <utility>

namespace pelorin::platform {
namespace {

// `rects` must not be empty, as front() is read first.
CaptureRect bounds(const std::vector<CaptureRect>& rects) {
  int left = rects.front().x, top = rects.front().y;
  int right = left + rects.front().width, bottom = top + rects.front().height;
  for (const CaptureRect& r : rects) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  return {left, top, right - left, bottom - top};
}

bool contains(const CaptureRect& outer, const CaptureRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

void PictureDamage::add(const CaptureRect& rect) {
  if (rect.width <= 0 || rect.height <= 0) return;
  for (auto& [surface, rects] : pictures_) {
    // A rectangle inside one already listed adds nothing for this picture.
    if (std::any_of(rects.begin(), rects.end(), [&](const CaptureRect& r) { return contains(r, rect); })) continue;
    rects.push_back(rect);
    // The ninth rectangle folds the list into one box.
    if (rects.size() > kMostRectangles) rects = {bounds(rects)};
  }
}

std::optional<std::vector<CaptureRect>> PictureDamage::take(std::uint32_t surface) {
  auto known = pictures_.find(surface);
  if (known == pictures_.end()) {
    pictures_.emplace(surface, std::vector<CaptureRect>{});
    return std::nullopt;
  }
  // An empty list means nothing changed, unlike nullopt above.
  return std::exchange(known->second, {});
}

}  // namespace pelorin::platform
