#pragma once
// Picture rescaling with libswscale (bilinear, NV12 to NV12, video range kept).
#include <memory>

#include "platform/video/picture_scaler.h"

namespace pelorin::video {

std::unique_ptr<PictureScaler> makeSwscaleScaler();

}  // namespace pelorin::video
