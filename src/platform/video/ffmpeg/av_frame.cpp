/*
 * Wraps a Picture in an AVFrame whose single buffer reference owns a heap-allocated shared_ptr, so
 * FFmpeg's reference counting decides when the picture is let go.
 */
#include "platform/video/ffmpeg/av_frame.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
}

namespace pelorin::video {
namespace {

// Deletes the holder, not the pixels: that drops one reference to the picture, whose own deleter
// then decides about the memory.
void release(void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const Picture>*>(opaque); }

}  // namespace

FramePtr frameOf(std::shared_ptr<const Picture> picture) {
  if (!picture) return nullptr;
  FramePtr frame(av_frame_alloc());
  if (!frame) return nullptr;
  auto* holder = new std::shared_ptr<const Picture>(picture);
  // The whole allocation in one reference: both planes live in it.
  auto* start = const_cast<std::uint8_t*>(picture->plane(0));
  // For 1920 × 1080 with strides of 1920 this is 2073600 luma bytes plus 1920 × 540 = 1036800
  // chroma bytes, 3110400 in all.
  std::size_t size = static_cast<std::size_t>(picture->plane(1) - picture->plane(0)) +
                     static_cast<std::size_t>(picture->stride(1) * picture->planeRows(1));
  frame->buf[0] = av_buffer_create(start, size, release, holder, AV_BUFFER_FLAG_READONLY);
  // On failure FFmpeg has not taken the holder and will not call release, so it is deleted here.
  if (!frame->buf[0]) {
    delete holder;
    return nullptr;
  }
  frame->format = AV_PIX_FMT_NV12;
  frame->width = picture->width();
  frame->height = picture->height();
  for (int plane = 0; plane < 2; ++plane) {
    frame->data[plane] = const_cast<std::uint8_t*>(picture->plane(plane));
    frame->linesize[plane] = static_cast<int>(picture->stride(plane));
  }
  frame->color_range = AVCOL_RANGE_MPEG;
  frame->color_primaries = static_cast<AVColorPrimaries>(picture->attachments.primaries);
  frame->color_trc = static_cast<AVColorTransferCharacteristic>(picture->attachments.transfer);
  frame->colorspace = static_cast<AVColorSpace>(picture->attachments.matrix);
  return frame;
}

}  // namespace pelorin::video
