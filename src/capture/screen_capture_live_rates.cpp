// Frame rate and bit rate changed while casting, as the rate adaptation
// decides. A change the platform refuses is ignored: the capture goes on with
// the old setting.
#include <algorithm>
#include <limits>

#include "capture/screen_capture.h"

namespace pelorin {

void ScreenCapture::setFrameRate(std::int64_t framesPerSecond) {
  tileFrameRate_ = framesPerSecond;
  {
    std::lock_guard lock(stateLock_);
    state_.frameRateCap = framesPerSecond;
  }
  const auto rate = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(framesPerSecond, 1, std::numeric_limits<std::int32_t>::max()));
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    const Record& record = streams_[i];
    // A hidden tile's stream runs only for its sound: two pictures a second.
    const bool hidden = tiled_ && (i >= tileFrames_.size() || !tileFrames_[i]);
    record->configuration.minimumFrameInterval = base::MediaTime::make(1, hidden ? 2 : rate);
    if (record->stream) {
      record->stream->updateConfiguration(record->configuration, [](std::optional<platform::CaptureError>) {});
    }
  }
  queue_->async([this, owner = weakLink_, framesPerSecond] {
    if (owner.lock()) pacer_.setFrameRate(framesPerSecond);
  });
}

void ScreenCapture::setAverageBitRate(std::int64_t bitsPerSecond) {
  queue_->async([this, owner = weakLink_, bitsPerSecond] {
    if (!owner.lock() || !running() || !encoder_) return;
    // Not checked: libx265 takes no new rate once it runs, and keeps its own.
    (void)encoder_->setProperty(encoder::Property::averageBitRate, bitsPerSecond);
  });
}

}  // namespace pelorin
