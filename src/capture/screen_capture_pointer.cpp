// The enlarged pointer while capturing: the shape poll on the main queue, a
// frame timer on the capture queue that re-sends the latest picture when only
// the pointer changed, and the streams' own pointer, drawn exactly when the
// overlay is not.
#include <algorithm>

#include "capture/screen_capture.h"

namespace pelorin {

namespace {

constexpr std::int64_t kShortestCursorInterval = 8'000'000;  // ns: at most 125 ticks a second
constexpr std::uint64_t kFallbackFrameDuration = 33'000'000;  // ns
constexpr std::size_t kMostPendingForCursor = 1;

}  // namespace

bool ScreenCapture::pointerOverlayActive() const {
  // Without a pointer to read, the overlay could draw nothing.
  return pointerAvailable_ && cursor_->isActive();
}

void ScreenCapture::rearrange(const Rects& frames, const std::vector<CursorOverlay::Region>& regions) {
  // A layout the capture cannot take changes nothing, the pointer included.
  if (!hasCompositor() || frames.size() != streams_.size()) return;
  rearrange(frames);
  cursor_->setRegions(regions);
}

base::Duration ScreenCapture::cursorInterval(std::int64_t frameRate) {
  const std::int64_t fps = frameRate < 2 ? 1 : frameRate;
  return std::chrono::nanoseconds(std::max(1'000'000'000 / fps, kShortestCursorInterval));
}

void ScreenCapture::setCursorPercent(int percent) {
  cursor_->setPercent(percent);
  const bool active = pointerOverlayActive();
  if (active) {
    startCursorFollowing();
  } else {
    stopCursorFollowing();
  }
  for (const Record& record : streams_) {
    if (record->configuration.showsCursor == !active) continue;
    record->configuration.showsCursor = !active;
    // A refused update is not retried: the configuration holds the wanted value.
    if (record->stream) record->stream->updateConfiguration(record->configuration, [](std::optional<platform::CaptureError>) {});
  }
}

void ScreenCapture::startCursorFollowing() {
  cursor_->startFollowingShape();
  if (cursorTimer_ != 0) return;
  // Fixed when made: a later frame rate counts from the next start.
  const base::Duration interval = cursorInterval(cursorFrameRate_.load());
  cursorTimers_ += 1;
  const std::uint64_t timer = cursorTimers_;
  cursorTimer_ = timer;
  queue_->async([this, owner = weakLink_, timer, interval] {
    if (owner.lock()) armCursorTick(timer, queue_->now() + interval, interval);
  });
}

void ScreenCapture::stopCursorFollowing() {
  cursor_->stopFollowingShape();
  cursorTimer_ = 0;
}

void ScreenCapture::armCursorTick(std::uint64_t timer, base::TimePoint deadline, base::Duration interval) {
  const base::Duration delay = std::max(base::Duration::zero(), deadline - queue_->now());
  queue_->asyncAfter(delay, [this, owner = weakLink_, timer, deadline, interval] {
    if (!owner.lock() || cursorTimer_ != timer) return;
    refreshCursorFrame();
    armCursorTick(timer, deadline + interval, interval);
  });
}

void ScreenCapture::refreshCursorFrame() {
  // Never under stateLock_: the overlay takes its own lock.
  if (!cursor_->needsFrame()) return;
  const std::uint64_t instant = now();
  std::optional<Resend> resend;
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running || !state_.latestImage || state_.pendingFrames.size() > kMostPendingForCursor) return;
    const base::MediaTime duration = state_.frameDuration.rescaled(base::MediaTime::kNanoseconds);
    const std::uint64_t frameNs =
        duration.valid && duration.value > 0 ? static_cast<std::uint64_t>(duration.value) : kFallbackFrameDuration;
    // A live picture carries the current pointer already.
    if (instant < state_.lastLiveSubmitInstant || instant - state_.lastLiveSubmitInstant < frameNs) return;
    resend = resendLocked(cachedImageTimestamp(instant));
    epoch = state_.encoderEpoch;
  }
  submit(std::move(resend->image), resend->timestamp, resend->identifier, epoch, false);
}

}  // namespace pelorin
