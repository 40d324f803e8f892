/*
 * Geometry shared by the canvas backends: fits a picture into an area, lists the screens that
 * windows can be on, and picks the one a window covers most.
 */
#include "platform/canvas/canvas.h"

#include <algorithm>

namespace pelorin::platform {

DisplayRect aspectFit(double pictureWidth, double pictureHeight, const DisplayRect& area) {
  // Written as a negated test so that a NaN size also gives the empty rectangle.
  if (!(pictureWidth > 0 && pictureHeight > 0 && area.width > 0 && area.height > 0)) return {};
  // The tighter side decides: 1920x1080 in 1000x1000 gives 1000x562.5, placed 218.75 down.
  const double scale = std::min(area.width / pictureWidth, area.height / pictureHeight);
  const double width = pictureWidth * scale, height = pictureHeight * scale;
  return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

std::vector<CanvasScreen> canvasScreens(DisplayServer& server) {
  std::vector<CanvasScreen> screens;
  if (auto infos = server.onlineDisplayInfos()) {
    for (const auto& info : *infos) {
      if (info.active && info.mirrorsId == 0) screens.push_back({info.id, info.bounds});
    }
  }
  return screens;
}

std::optional<DisplayId> screenHolding(const std::vector<CanvasScreen>& screens, const DisplayRect& frame) {
  std::optional<DisplayId> best;
  double bestArea = 0;
  for (const auto& screen : screens) {
    const double width = std::min(screen.frame.maxX(), frame.maxX()) - std::max(screen.frame.x, frame.x);
    const double height = std::min(screen.frame.maxY(), frame.maxY()) - std::max(screen.frame.y, frame.y);
    const double area = width > 0 && height > 0 ? width * height : 0;
    // Strictly greater: on a tie the first screen listed wins, and a shared edge counts for
    // nothing.
    if (area > bestArea) {
      best = screen.id;
      bestArea = area;
    }
  }
  return best;
}

}  // namespace pelorin::platform
