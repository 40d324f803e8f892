#pragma once
// Rescales a picture into a new picture of another size (same format).
#include <memory>

#include "platform/video/picture.h"

namespace pelorin::video {

class PictureScaler {
 public:
  virtual ~PictureScaler() = default;
  // Nothing when the picture cannot be scaled or memory cannot be had.
  virtual std::unique_ptr<Picture> scaled(const Picture& image, int width, int height) = 0;
};

}  // namespace pelorin::video
