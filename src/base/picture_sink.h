#pragma once
// A presenter that takes composited pictures instead of the encoder (the
// AirPlay canvas). Called on the capture queue.
#include <memory>

#include "base/media_time.h"

namespace pelorin {

namespace video {
class Picture;
}

class PictureSink {
 public:
  virtual ~PictureSink() = default;
  virtual void present(std::shared_ptr<const video::Picture> picture, base::MediaTime timestamp) = 0;
};

}  // namespace pelorin
