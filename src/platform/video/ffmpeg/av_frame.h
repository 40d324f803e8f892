#pragma once
// Hands a picture to FFmpeg without copying it: the frame's planes are the
// picture's own memory, kept alive by the frame's buffer reference.
#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/video/picture.h"

namespace pelorin::video {

struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// An NV12, limited-range frame over the picture's planes; read-only for
// FFmpeg. Nothing only when memory cannot be had.
FramePtr frameOf(std::shared_ptr<const Picture> picture);

}  // namespace pelorin::video
