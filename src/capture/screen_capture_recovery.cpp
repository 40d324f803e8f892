// Re-sending the latest picture: after an encoder drop, when the sender asks
// for a key frame, after a refusal for a full pipeline followed by quiet
// (idle refresh), and after the sender's admission deferred a frame. A still
// screen delivers nothing new, so without these the TV would keep a damaged
// or outdated picture.
#include <algorithm>
#include <chrono>
#include <limits>

#include "capture/screen_capture.h"

namespace pelorin {

namespace {

using Int128 = __int128;

constexpr std::uint64_t kIdleRefreshNanoseconds = 70'000'000;
constexpr int kAttemptsPerPicture = 2;
constexpr std::size_t kMostPendingForRecovery = 2;

// One frame duration in whole nanoseconds, truncated, at least 1 ns.
base::Duration frameDelay(base::MediaTime frameDuration) {
  std::int64_t ns = 1;
  if (frameDuration.valid && frameDuration.timescale > 0) {
    const Int128 exact = static_cast<Int128>(frameDuration.value) * base::MediaTime::kNanoseconds / frameDuration.timescale;
    ns = static_cast<std::int64_t>(std::clamp<Int128>(exact, 1, std::numeric_limits<std::int64_t>::max()));
  }
  return std::chrono::nanoseconds(ns);
}

// `stamp` plus `elapsed` nanoseconds, in nanoseconds, held at the ends of the
// 64-bit range rather than wrapping.
base::MediaTime plusNanoseconds(base::MediaTime stamp, std::int64_t elapsed) {
  if (!stamp.valid || stamp.timescale <= 0) return base::MediaTime::invalid();
  constexpr Int128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Int128 kMin = std::numeric_limits<std::int64_t>::min();
  Int128 base = 0;
  if (const base::MediaTime ns = stamp.rescaled(base::MediaTime::kNanoseconds); ns.valid) {
    base = ns.value;
  } else {
    base = stamp.value < 0 ? kMin : kMax;  // beyond the range in nanoseconds
  }
  const Int128 sum = std::clamp<Int128>(base + elapsed, kMin, kMax);
  return base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(sum));
}

}  // namespace

std::uint64_t ScreenCapture::admitLocked() {
  state_.submissionSerial += 1;
  if (state_.submissionSerial == 0) state_.submissionSerial = 1;  // 0 names no frame
  state_.pendingFrames.push_back(state_.submissionSerial);
  return state_.submissionSerial;
}

base::MediaTime ScreenCapture::advancedCaptureTimestamp(std::uint64_t instant) const {
  std::int64_t elapsed = 0;
  if (instant >= state_.latestCaptureInstant) {
    const std::uint64_t since = instant - state_.latestCaptureInstant;
    elapsed = static_cast<std::int64_t>(
        std::min<std::uint64_t>(since, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  }
  return plusNanoseconds(state_.latestCapturePTS, elapsed);
}

base::MediaTime ScreenCapture::cachedImageTimestamp(std::uint64_t instant) const {
  // A picture never sent keeps its capture time, unless every re-send advances.
  if (!state_.latestImageSubmitted && !resendsAdvance_) return state_.latestCapturePTS;
  return advancedCaptureTimestamp(instant);
}

void ScreenCapture::armTimer(bool FrameState::*requested, bool FrameState::*scheduled,
                             std::optional<base::Duration> delay, void (ScreenCapture::*action)(std::uint64_t)) {
  std::lock_guard lock(stateLock_);
  if (!state_.running || !(state_.*requested) || state_.*scheduled) return;
  state_.*scheduled = true;
  const std::uint64_t epoch = state_.encoderEpoch;
  // Queued under the lock: the destructor stops `running` under it before the
  // queue goes, so no caller on another thread reaches a gone queue.
  queue_->asyncAfter(delay.value_or(frameDelay(state_.frameDuration)), [this, owner = weakLink_, epoch, action] {
    if (owner.lock()) (this->*action)(epoch);
  });
}

void ScreenCapture::scheduleRecoveryIfNeeded() {
  armTimer(&FrameState::recoveryRequested, &FrameState::recoveryScheduled, std::nullopt,
           &ScreenCapture::recoverCachedFrame);
}

void ScreenCapture::scheduleAdmissionRetryIfNeeded() {
  armTimer(&FrameState::admissionDeferred, &FrameState::admissionRetryScheduled, std::nullopt,
           &ScreenCapture::retryAdmission);
}

void ScreenCapture::scheduleIdleRefreshIfNeeded() {
  armTimer(&FrameState::idleRefreshPending, &FrameState::idleRefreshScheduled,
           std::chrono::nanoseconds(kIdleRefreshNanoseconds), &ScreenCapture::refreshIdle);
}

ScreenCapture::Resend ScreenCapture::resendLocked(base::MediaTime timestamp) {
  state_.idleRefreshPending = false;
  return {state_.latestImage, timestamp, admitLocked()};
}

void ScreenCapture::recoverCachedFrame(std::uint64_t epoch) {
  const std::uint64_t instant = now();
  std::optional<Resend> resend;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running || epoch != state_.encoderEpoch) return;
    state_.recoveryScheduled = false;
    // A request not met here stays for the next encoder output to re-arm.
    if (!state_.recoveryRequested || !state_.forceKey || !state_.latestImage ||
        state_.recoveryAttemptsRemaining <= 0 || state_.pendingFrames.size() > kMostPendingForRecovery) {
      return;
    }
    state_.recoveryAttemptsRemaining -= 1;
    // Always advanced: the TV has shown this picture's time already, or lost it.
    resend = resendLocked(advancedCaptureTimestamp(instant));
  }
  submit(std::move(resend->image), resend->timestamp, resend->identifier, epoch, false);
}

void ScreenCapture::refreshIdle(std::uint64_t epoch) {
  const std::uint64_t instant = now();
  bool rearm = false, recover = false;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running || epoch != state_.encoderEpoch) return;
    state_.idleRefreshScheduled = false;
    if (!state_.idleRefreshPending) return;
    if (instant < state_.latestCaptureInstant || instant - state_.latestCaptureInstant < kIdleRefreshNanoseconds) {
      rearm = true;  // a capture came too recently: newer pictures may follow
    } else if (state_.pendingFrames.size() > kMostPendingForRecovery) {
      return;  // still full: the next encoder output re-arms
    } else {
      state_.idleRefreshPending = false;
      state_.forceKey = true;
      state_.recoveryRequested = true;
      state_.recoveryAttemptsRemaining = kAttemptsPerPicture;
      recover = true;
    }
  }
  if (rearm) scheduleIdleRefreshIfNeeded();
  if (recover) scheduleRecoveryIfNeeded();
}

void ScreenCapture::retryAdmission(std::uint64_t epoch) {
  const std::uint64_t instant = now();
  std::optional<Resend> resend;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running || epoch != state_.encoderEpoch) return;
    state_.admissionRetryScheduled = false;
    if (state_.admissionDeferred && state_.latestImage && state_.pendingFrames.empty()) {
      state_.admissionDeferred = false;
      resend = resendLocked(cachedImageTimestamp(instant));
    }
  }
  if (resend) submit(std::move(resend->image), resend->timestamp, resend->identifier, epoch, false);
  // Polls once per frame duration while still deferred.
  scheduleAdmissionRetryIfNeeded();
}

void ScreenCapture::requestKeyFrame() {
  const std::uint64_t instant = now();
  base::Duration delay{};
  {
    std::lock_guard lock(stateLock_);
    state_.forceKey = true;
    if (state_.running) {
      state_.recoveryRequested = true;
      state_.recoveryAttemptsRemaining = kAttemptsPerPicture;
    }
    // The re-send waits for the next capture only while one may still come:
    // one frame duration after the latest. On a still screen it goes at once.
    const base::Duration frame = frameDelay(state_.frameDuration);
    const std::uint64_t since = instant >= state_.latestCaptureInstant ? instant - state_.latestCaptureInstant : 0;
    if (since < static_cast<std::uint64_t>(frame.count())) delay = frame - std::chrono::nanoseconds(since);
  }
  armTimer(&FrameState::recoveryRequested, &FrameState::recoveryScheduled, delay, &ScreenCapture::recoverCachedFrame);
}

}  // namespace pelorin
