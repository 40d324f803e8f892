#include "platform/canvas/canvas.h"

#include <algorithm>

namespace pelorin::platform {

DisplayRect aspectFit(double pictureWidth, double pictureHeight, const DisplayRect& area) {
  if (!(pictureWidth > 0 && pictureHeight > 0 && area.width > 0 && area.height > 0)) return {};
  const double scale = std::min(area.width / pictureWidth, area.height / pictureHeight);
  const double width = pictureWidth * scale, height = pictureHeight * scale;
  return {area.x + (area.width - width) / 2, area.y + (area.height - height) / 2, width, height};
}

}  // namespace pelorin::platform
