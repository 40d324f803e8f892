/*
 * Scales NV12 pictures through one libswscale context that is kept between calls.
 * sws_getCachedContext frees the old context when the parameters differ, so its result must
 * replace context_ each time. As calls share that context, one scaler must not be used from two
 * threads at once.
 */
#include "platform/video/ffmpeg/swscale_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace pelorin::video {
namespace {

class SwscaleScaler final : public PictureScaler {
 public:
  ~SwscaleScaler() override { sws_freeContext(context_); }

  std::unique_ptr<Picture> scaled(const Picture& image, int width, int height) override {
    // Also turns away target sizes outside the picture limits before libswscale sees them.
    auto output = Picture::make(width, height);
    if (!output) return nullptr;
    // Reuses the context while the sizes stay the same.
    context_ = sws_getCachedContext(context_, image.width(), image.height(), AV_PIX_FMT_NV12, width, height,
                                    AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (context_ == nullptr) return nullptr;
    const std::uint8_t* source[4] = {image.plane(0), image.plane(1), nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(image.stride(0)), static_cast<int>(image.stride(1)), 0, 0};
    std::uint8_t* target[4] = {output->plane(0), output->plane(1), nullptr, nullptr};
    const int targetStrides[4] = {static_cast<int>(output->stride(0)), static_cast<int>(output->stride(1)), 0, 0};
    // The whole source goes in as one slice starting at row 0, so a complete result has exactly
    // the target's height in rows.
    int rows = sws_scale(context_, source, sourceStrides, 0, image.height(), target, targetStrides);
    if (rows != height) return nullptr;
    // Scaling changes only the geometry, so the colour description still applies.
    output->attachments = image.attachments;
    return output;
  }

 private:
  SwsContext* context_ = nullptr;
};

}  // namespace

std::unique_ptr<PictureScaler> makeSwscaleScaler() { return std::make_unique<SwscaleScaler>(); }

}  // namespace pelorin::video
