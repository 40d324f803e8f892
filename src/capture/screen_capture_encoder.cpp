// The capture's video encoder session: its preparation, the reset of the
// frame bookkeeping that goes with it, and the first steps of every output.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include "base/log.h"
#include "capture/h264.h"
#include "capture/screen_capture.h"
#include "cast/cast_error.h"
#include "base/localized.h"

namespace pelorin {

namespace {

// Serves twice: prepareEncoder picks HEVC above this many pixels, and resetSubmissions counts in
// these units to size the largest frame it accepts.
constexpr std::int64_t kPixelsPerBaseFrame = 2'073'600;  // 1920 × 1080
// Makes periodic key frames rare. The ones this code relies on are asked for through forceKey
// instead, after a reset or a lost frame.
constexpr std::int64_t kKeyFrameIntervalSeconds = 3600;

// A frame rate below 1 would give no frame duration and no key-frame
// interval: it counts as 1.
std::int32_t effectiveFrameRate(std::int64_t frameRate) {
  // The clamp works on 64 bits before the cast, so a huge rate becomes the largest 32-bit value
  // instead of wrapping to a negative one.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(frameRate, 1, std::numeric_limits<std::int32_t>::max()));
}

// The session request holds 32-bit sizes, so a size is tested here before it is narrowed. Zero
// passes; negative values do not.
bool fitsInt32(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

// Turns a refused setting into a CastError, which makes prepareEncoder tear the session down.
// allowUnsupported forgives one answer, kPropertyNotSupported; other failures still throw.
void ScreenCapture::setEncoderProperty(encoder::Property key, const encoder::PropertyValue& value,
                                       bool allowUnsupported) {
  const encoder::Status status = encoder_->setProperty(key, value);
  if (status == encoder::kNoError) return;
  if (status == encoder::kPropertyNotSupported && allowUnsupported) return;
  throw CastError(L("Réglage de l’encodeur refusé (", static_cast<std::int64_t>(status), ")"));
}

// Leaves either a configured session in encoder_ or, after a throw while creating or configuring
// it, none. A running session must go through endEncoder first, or the call is refused.
void ScreenCapture::prepareEncoder(const VideoQuality& quality) {
  if (encoder_) throw CastError(L("L’encodeur est déjà démarré"));
  // With a picture sink there is nothing to compress: the bookkeeping is reset so that encode and
  // submit accept pictures, and encoder_ stays empty.
  if (pictureSink) {
    cursorFrameRate_ = quality.frameRate;
    std::lock_guard lock(stateLock_);
    resetSubmissions(quality);
    return;
  }

  // Listed in order of preference: the loop below keeps the first specification that yields a
  // session, so the low-latency one is tried before the standard one.
  std::vector<encoder::EncoderSpecification> specifications;
  if (!plainEncoder_) {
    specifications.push_back(
        {.enableHardwareAcceleratedVideoEncoder = true, .enableLowLatencyRateControl = true});
  }
  specifications.push_back({.enableHardwareAcceleratedVideoEncoder = true});

  // The comparison is strict: 1920 × 1080 is exactly 2,073,600 pixels and stays H.264, while 2560
  // × 1440 is 3,686,400 and takes HEVC.
  const bool hevc = quality.width * quality.height > kPixelsPerBaseFrame;
  // This status is the one reported when there is no factory to ask; otherwise the last attempt
  // overwrites it.
  encoder::Status status = encoder::kEncoderNotFound;
  bool lowLatency = false;
  if (encoderFactory_) {
    if (!fitsInt32(quality.width) || !fitsInt32(quality.height)) {
      status = encoder::kParameterError;
    } else {
      for (const encoder::EncoderSpecification& specification : specifications) {
        // Follows the attempt in progress, so after the break it describes the session that was
        // kept. The log and onEncoderPrepared both depend on that.
        lowLatency = specification.enableLowLatencyRateControl;
        // The session is always invalidated before this capture goes, and
        // invalidation waits for a call in progress: `this` outlives every call.
        encoder::SessionRequest request{
            .width = static_cast<std::int32_t>(quality.width),
            .height = static_cast<std::int32_t>(quality.height),
            .codec = hevc ? encoder::Codec::hevc : encoder::Codec::h264,
            .specification = specification,
            .output = [this](std::uint64_t identifier, encoder::Status outputStatus, encoder::InfoFlags flags,
                             const encoder::Sample* sample) {
              // Zero never stands for a frame here: encode reads an identifier of 0 as "not
              // admitted" and submits nothing under it.
              if (identifier == 0) return;
              encoded(identifier, outputStatus, flags, sample);
            }};
        encoder::CreatedSession created = encoderFactory_->create(request);
        status = created.status;
        if (status == encoder::kNoError && created.session) {
          encoder_ = std::move(created.session);
          break;
        }
      }
    }
  }
  if (!encoder_) throw CastError(L("L’encodeur H.264 ne peut pas démarrer (", static_cast<std::int64_t>(status), ")"));

  // Widened to 64 bits before multiplying, as a large rate times 3600 would overflow 32 bits. At
  // 30 frames per second the interval is 108,000 frames.
  const std::int64_t keyFrameInterval = std::int64_t{effectiveFrameRate(quality.frameRate)} * kKeyFrameIntervalSeconds;
  try {
    using encoder::Property;
    setEncoderProperty(Property::realTime, true, false);
    // Without reordering, frames come out in the order they went in, which suits the steadily
    // rising times that submit gives them.
    setEncoderProperty(Property::allowFrameReordering, false, false);
    setEncoderProperty(Property::maxFrameDelayCount, std::int64_t{0}, true);
    setEncoderProperty(Property::profileLevel,
                       hevc ? encoder::ProfileLevel::hevcMainAutoLevel : encoder::ProfileLevel::h264BaselineAutoLevel,
                       false);
    // A hint only: whatever the encoder answers, preparation goes on.
    if (hevc) (void)encoder_->setProperty(Property::referenceBufferCount, std::int64_t{1});
    setEncoderProperty(Property::averageBitRate, quality.bitRate, false);
    setEncoderProperty(Property::expectedFrameRate, quality.frameRate, false);
    setEncoderProperty(Property::maxKeyFrameInterval, keyFrameInterval, false);
    // The limit in seconds may be unsupported for HEVC alone; for H.264 a refusal ends the
    // preparation.
    setEncoderProperty(Property::maxKeyFrameIntervalDuration, kKeyFrameIntervalSeconds, hevc);
    if (encoder_->prepareToEncodeFrames() != encoder::kNoError) throw CastError(L("L’encodeur H.264 n’est pas prêt"));
  } catch (...) {
    // A half-configured session must not stay in encoder_: submit would use it, and the next
    // prepareEncoder would be refused as already started.
    encoder_->invalidate();
    encoder_.reset();
    throw;
  }

  // Read for the log line alone. A failed query or a value of another type leaves the kind as
  // unknown and does not stop the preparation.
  const encoder::CopiedProperty hardware = encoder_->copyProperty(encoder::Property::usingHardwareAcceleratedVideoEncoder);
  std::string kind = "inconnu";
  if (hardware.status == encoder::kNoError && hardware.value && std::holds_alternative<bool>(*hardware.value)) {
    kind = std::get<bool>(*hardware.value) ? "matériel" : "logiciel";
  }
  base::log("Orvanta: encodeur " + std::string(hevc ? "HEVC" : "H.264") + " " + std::to_string(quality.width) + "x" +
            std::to_string(quality.height) + " à " + std::to_string(quality.frameRate) + " i/s, " + kind +
            ", spécification " + (lowLatency ? "faible latence" : "standard, sans faible latence"));

  cursorFrameRate_ = quality.frameRate;
  {
    std::lock_guard lock(stateLock_);
    resetSubmissions(quality);
  }
  // Called after the lock is released and once running is set, so a handler that causes a picture
  // to be encoded finds the state ready.
  if (onEncoderPrepared) onEncoderPrepared(lowLatency);
  startLabLiveTuning(quality);
}

// The caller holds stateLock_, as both calls in prepareEncoder do. What belonged to the previous
// session is forgotten in one step, so no other holder of the lock sees a mix of old and new.
void ScreenCapture::resetSubmissions(const VideoQuality& quality) {
  const std::int32_t fps = effectiveFrameRate(quality.frameRate);
  state_.frameDuration = base::MediaTime::make(1, fps);
  const std::int64_t pixels = std::max<std::int64_t>(0, quality.width) * std::max<std::int64_t>(0, quality.height);
  // Rounds up to whole units of 1920 × 1080, with at least one. 2560 × 1440 gives (3,686,400 +
  // 2,073,599) / 2,073,600 = 2 units; 3840 × 2160 gives 4.
  const std::int64_t units = std::max<std::int64_t>(1, (pixels + kPixelsPerBaseFrame - 1) / kPixelsPerBaseFrame);
  state_.maximumFrameBytes = kBaseFrameBytes * units;

  // Pictures queued for submit and armed watchdogs carry the epoch they started in. Raising it
  // makes them give up instead of acting on the new session.
  state_.encoderEpoch += 1;
  state_.forceKey = true;

  state_.pendingFrames.clear();
  state_.submitInstants.clear();
  state_.latestImage = nullptr;
  state_.latestCapturePTS = base::MediaTime::invalid();
  // An invalid time lifts the lower bound in submit, so the first picture of the new session keeps
  // its own time even if it is earlier than the last one sent before.
  state_.lastSubmittedPTS = base::MediaTime::invalid();
  state_.latestImageSubmitted = false;
  state_.deliveryAges.clear();
  state_.encoderTimes.clear();

  state_.frameRateCap = quality.frameRate;
  state_.lastSubmittedIdentifier = 0;

  state_.recoveryRequested = state_.recoveryScheduled = false;
  state_.idleRefreshPending = state_.idleRefreshScheduled = false;
  state_.admissionDeferred = state_.admissionRetryScheduled = false;
  state_.recoveryAttemptsRemaining = 0;
  state_.lostFrame = {};
  // Lab builds force key frames on a schedule; a picture sink has no encoder.
  state_.labKeyframeSchedule.reset();
  if (labLiveTuningEnabled() && !pictureSink) state_.labKeyframeSchedule.emplace();

  state_.sent = 0;
  state_.dropped = 0;
  state_.lastReport = uptime_ ? uptime_() : 0;
  state_.sinkPresented = false;
  state_.running = true;
}

// Does nothing without a session, so it may be called twice. state_ is left as it stands, running
// included; the next resetSubmissions renews it.
void ScreenCapture::endEncoder() {
  if (!encoder_) return;
  // Frames in flight get their outputs first; the wait is bounded.
  (void)encoder_->completeFrames(std::nullopt);
  encoder_->invalidate();
  encoder_.reset();
}

// Callers treat the result as nanoseconds: noteDelivery divides it by 1e9, and closeWindowIfDue
// takes 1,000,000,000 as one second.
std::uint64_t ScreenCapture::now() const {
  if (uptime_) return uptime_();
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A sample with a tile index goes through the compositor; one without is already the whole picture
// and goes straight to encode. A sample that has no status at all is accepted.
void ScreenCapture::takeSample(std::optional<std::size_t> tile, const platform::CaptureSample& sample) {
  if (!sample.valid) return;
  // Idle, blank and other status frames carry no new picture.
  if (sample.status && *sample.status != platform::FrameStatus::complete) return;
  if (!sample.picture || !sample.presentationTime.valid) return;
  noteDelivery(sample.presentationTime);
  if (tile) {
    tileImage(sample.picture, sample.presentationTime, *tile);
  } else {
    encode(sample.picture, sample.presentationTime);
  }
}

void ScreenCapture::noteDelivery(base::MediaTime timestamp) {
  const double age = (static_cast<double>(now()) / 1e9 - timestamp.seconds()) * 1000.0;
  // An age outside 0 to 2000 ms is left out, so that a stray timestamp does not distort the
  // percentiles. Written as a negation, the test also rejects a NaN. A picture stamped 4.985 s and
  // seen at 5.000 s counts as 15 ms.
  if (!(age >= 0 && age <= 2000)) return;
  std::lock_guard lock(stateLock_);
  state_.deliveryAges.add(age);
}

namespace {

std::int64_t nonNegativeNanoseconds(base::MediaTime time) {
  const base::MediaTime ns = time.rescaled(base::MediaTime::kNanoseconds);
  return ns.valid && ns.value > 0 ? ns.value : 0;
}

}  // namespace

void ScreenCapture::tileImage(std::shared_ptr<const video::Picture> image, base::MediaTime timestamp,
                              std::size_t index) {
  std::shared_ptr<TileCompositor> compositor;
  {
    std::lock_guard lock(stateLock_);
    compositor = state_.compositor;
  }
  if (!compositor) return;
  // A lone tile that already has the output size needs no composing and no pacing, so it is
  // encoded as it is. It is stored all the same, so that the compositor holds the current picture.
  if (compositor->soleTile() == index && image->width() == compositor->width() &&
      image->height() == compositor->height()) {
    (void)compositor->store(static_cast<std::int64_t>(index), image);
    newestImage_ = base::MediaTime::invalid();
    encode(std::move(image), timestamp);
    return;
  }
  if (!compositor->store(static_cast<std::int64_t>(index), image)) return;
  // Keeps the latest time among the tiles gathered since the last send. If one tile brings 100 ms
  // and another then brings 90 ms, the composed picture is stamped 100 ms.
  if (!newestImage_.valid || timestamp > newestImage_) newestImage_ = timestamp;
  const auto decision = pacer_.arrival(nonNegativeNanoseconds(timestamp), static_cast<std::int64_t>(now()));
  if (std::holds_alternative<PicturePacer::SendNow>(decision)) {
    sendPicture(newestImage_);
  } else if (const auto* later = std::get_if<PicturePacer::SendLater>(&decision)) {
    // The generation lets the pacer turn down a delayed send that is no longer wanted. The owner
    // is checked first, because pacer_ belongs to the capture and must not be read once that is
    // gone.
    queue_->asyncAfter(std::chrono::nanoseconds(later->delay), [this, owner = weakLink_, generation = later->generation] {
      if (!owner.lock() || !pacer_.delayedSendFires(generation)) return;
      // A picture sent in the meantime clears newestImage_; the current time then stands in for
      // it.
      sendPicture(newestImage_.valid ? newestImage_ : base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(now())));
    });
  }
}

void ScreenCapture::sendPicture(base::MediaTime timestamp) {
  std::shared_ptr<TileCompositor> compositor;
  {
    std::lock_guard lock(stateLock_);
    compositor = state_.compositor;
  }
  if (!compositor) return;
  auto composed = compositor->compose();
  if (!composed) return;
  // The pacer is told only after composing succeeded. A failed composition leaves both the pacer
  // and newestImage_ as they were.
  pacer_.sent(nonNegativeNanoseconds(timestamp));
  newestImage_ = base::MediaTime::invalid();
  encode(std::move(composed), timestamp);
}

// Records the picture as the latest before deciding whether it may go, so one that is turned away
// remains in latestImage. Admission happens under the lock, submission on queue_.
void ScreenCapture::encode(std::shared_ptr<const video::Picture> image, base::MediaTime timestamp) {
  const std::uint64_t instant = now();
  std::uint64_t identifier = 0, epoch = 0;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running) return;
    state_.latestImage = image;
    state_.latestCapturePTS = timestamp;
    state_.latestCaptureInstant = instant;
    state_.latestImageSubmitted = false;
    // Each new picture renews this allowance; frameLost and encoded ask for a recovery only while
    // some of it is left.
    state_.recoveryAttemptsRemaining = 2;
    // Bounds the frames in flight. With two pending another is admitted; with three the picture
    // counts as dropped and an idle refresh is marked as wanted.
    if (state_.pendingFrames.size() > 2) {
      state_.dropped += 1;
      state_.idleRefreshPending = true;
    } else {
      state_.idleRefreshPending = false;
      state_.admissionDeferred = false;
      identifier = admitLocked();
      // Read under the same lock as the admission, so that submit can tell whether a reset came
      // between the two.
      epoch = state_.encoderEpoch;
    }
  }
  if (identifier == 0) {
    scheduleIdleRefreshIfNeeded();
    return;
  }
  if (queue_->isCurrent()) {
    submit(std::move(image), timestamp, identifier, epoch, true);
    return;
  }
  queue_->async([this, owner = weakLink_, image = std::move(image), timestamp, identifier, epoch]() mutable {
    if (owner.lock()) submit(std::move(image), timestamp, identifier, epoch, true);
  });
}

namespace {

// A missing identifier is not an error: a reset may have emptied the list while the picture waited
// in the queue.
void erasePending(std::vector<std::uint64_t>& pending, std::uint64_t identifier) {
  auto found = std::find(pending.begin(), pending.end(), identifier);
  if (found != pending.end()) pending.erase(found);
}

constexpr std::int64_t kMinimumPtsStep = 12;  // µs

}  // namespace

// Takes the lock in short stretches and frees it around onCanEncode, the cursor, the sink and the
// encoder; the epoch is therefore checked again after the first gap. A path that gives up must
// take the identifier out of pendingFrames, or it would keep counting against the limit in encode.
void ScreenCapture::submit(std::shared_ptr<const video::Picture> image, base::MediaTime timestamp,
                           std::uint64_t identifier, std::uint64_t epoch, bool live) {
  std::int64_t pts = 0;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running || epoch != state_.encoderEpoch) {
      erasePending(state_.pendingFrames, identifier);
      return;
    }
    const base::MediaTime micro = timestamp.rescaled(base::MediaTime::kMicroseconds);
    pts = micro.valid ? micro.value : 0;
    // Times must rise strictly, even when captures arrive late or a picture is sent again. If the
    // last one was 1000 µs and this one says 1005, it goes out as 1012.
    if (state_.lastSubmittedPTS.valid && pts < state_.lastSubmittedPTS.value + kMinimumPtsStep) {
      pts = state_.lastSubmittedPTS.value + kMinimumPtsStep;
    }
  }
  // Asked before lastSubmittedPTS and forceKey are touched, so a refusal neither uses up a time
  // nor loses a pending key-frame request.
  if (onCanEncode && !onCanEncode(pts)) {
    {
      std::lock_guard lock(stateLock_);
      erasePending(state_.pendingFrames, identifier);
      if (state_.running && epoch == state_.encoderEpoch) state_.admissionDeferred = true;
    }
    // Not a drop: retried once per frame duration.
    scheduleAdmissionRetryIfNeeded();
    return;
  }
  bool key = false;
  base::MediaTime duration;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running || epoch != state_.encoderEpoch) {
      erasePending(state_.pendingFrames, identifier);
      return;
    }
    state_.lastSubmittedPTS = base::MediaTime::make(pts, base::MediaTime::kMicroseconds);
    state_.lastSubmittedIdentifier = identifier;
    // Compared by pointer, and before the cursor is drawn, as that step may return another
    // picture. If a newer picture has arrived meanwhile, it stays marked as not submitted.
    if (state_.latestImage == image) state_.latestImageSubmitted = true;
    if (live) state_.lastLiveSubmitInstant = now();
    state_.admissionDeferred = false;
    key = state_.forceKey;
    // The request is used up here; if this frame is then lost, frameLost or encoded raises it
    // again.
    state_.forceKey = false;
    if (auto& schedule = state_.labKeyframeSchedule) {
      // The schedule is consulted only when no key frame is due already, but is told of either
      // kind, so its count restarts from the actual key frame.
      if (!key) key = schedule->due(pts);
      if (key) schedule->keyFrame(pts);
    }
    if (key) state_.recoveryRequested = false;
    duration = state_.frameDuration;
  }
  // Every picture that goes out, re-sent ones too, shows the pointer as it
  // stands now.
  image = cursor_->compose(std::move(image));

  // A sink gives no later output, so what encoded does for a compressed frame happens here at
  // once: the pending entry is freed, the picture counted and the window closed if due.
  if (pictureSink) {
    pictureSink->present(image, base::MediaTime::make(pts, base::MediaTime::kMicroseconds));
    bool first = false;
    std::optional<WindowReport> report;
    {
      std::lock_guard lock(stateLock_);
      erasePending(state_.pendingFrames, identifier);
      state_.sent += 1;
      first = !state_.sinkPresented;
      state_.sinkPresented = true;
      report = closeWindowIfDue(now());
    }
    if (report) {
      postMain([sent = report->sent, dropped = report->dropped](ScreenCapture& capture) {
        if (capture.onStats) capture.onStats(sent, dropped);
      });
    }
    if (first) {
      postMain([](ScreenCapture& capture) {
        if (capture.onPresented) capture.onPresented();
      });
    }
    return;
  }

  if (!encoder_) {
    std::lock_guard lock(stateLock_);
    erasePending(state_.pendingFrames, identifier);
    return;
  }
  {
    std::lock_guard lock(stateLock_);
    // Stored before the encoder is called, since the output may arrive before encodeFrame returns
    // and encoded looks this entry up.
    state_.submitInstants[identifier] = now();
  }
  const std::int64_t durationMicros =
      duration.valid ? duration.rescaled(base::MediaTime::kMicroseconds).value : 0;
  const encoder::EncodeResult result = encoder_->encodeFrame(image, pts, durationMicros, key, identifier);
  // A refused or dropped frame is reported by hand so that its place is freed and recovery starts.
  // Should the output handler report it too, the second call finds no pending entry and returns.
  if (result.status != encoder::kNoError || (result.flags & encoder::kFrameDropped) != 0) {
    encoded(identifier, result.status, result.flags, nullptr);
  }
  if (result.status == encoder::kNoError) armWatchdog(epoch, identifier, encoder_.get(), pts);
}

// The session pointer serves for comparison only and is never followed, as the session may be gone
// when the delay ends. The epoch and the last identifier are checked as well, so the newest
// submission alone can prod the encoder.
void ScreenCapture::armWatchdog(std::uint64_t epoch, std::uint64_t identifier,
                                const encoder::CompressionSession* session, std::int64_t pts) {
  // A stalled encoder is prodded to finish what it holds; one that cannot is
  // reported. A newer submission disarms it.
  queue_->asyncAfter(kWatchdogDelay, [this, owner = weakLink_, epoch, identifier, session, pts] {
    if (!owner.lock()) return;
    std::size_t pending = 0;
    {
      std::lock_guard lock(stateLock_);
      if (!state_.running || epoch != state_.encoderEpoch || identifier != state_.lastSubmittedIdentifier) return;
      pending = state_.pendingFrames.size();
    }
    if (pending == 0 || !encoder_ || encoder_.get() != session) return;
    const encoder::Status status = encoder_->completeFrames(pts);
    if (status != encoder::kNoError) {
      postError(L("L’encodeur vidéo ne répond plus (", static_cast<std::int64_t>(status), ")"));
    }
  });
}

// The caller holds stateLock_. It is asked when a picture goes out, so a window lasts at least one
// second and longer when pictures are rare; the counts cover that whole span. Testing the order
// first keeps the unsigned subtraction from wrapping.
std::optional<ScreenCapture::WindowReport> ScreenCapture::closeWindowIfDue(std::uint64_t instant) {
  // The host's monotonic clock: a wall clock stepped back would stop reports.
  if (instant < state_.lastReport || instant - state_.lastReport < 1'000'000'000) return std::nullopt;
  WindowReport report{state_.sent, state_.dropped,
                      CapturePipelineStats{state_.deliveryAges.percentile(0.5), state_.deliveryAges.percentile(0.95),
                                           state_.encoderTimes.percentile(0.5), state_.encoderTimes.percentile(0.95),
                                           static_cast<int>(state_.frameRateCap)}};
  state_.sent = 0;
  state_.dropped = 0;
  state_.lastReport = instant;
  state_.deliveryAges.clear();
  state_.encoderTimes.clear();
  return report;
}

// Counts the loss and makes the next frame a key frame. The resend flag decides whether the same
// picture may be tried again, within the allowance set by encode. Scheduling and error reporting
// wait until the lock is released.
void ScreenCapture::frameLost(std::uint64_t identifier, const std::string& message, bool resend) {
  std::optional<std::string> failure;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running) return;
    state_.dropped += 1;
    state_.forceKey = true;
    if (resend && state_.recoveryAttemptsRemaining > 0) state_.recoveryRequested = true;
    failure = state_.lostFrame.lost(identifier, state_.lastSubmittedIdentifier, message);
  }
  scheduleRecoveryIfNeeded();
  if (failure) postError(*failure);
}

// Settles one frame, whether the encoder delivers it or submit reports its failure with a null
// sample. Removing the identifier from pendingFrames comes first and makes a repeated report
// harmless; then come the losses, the conversion to Annex B, the wait for a key frame and the
// hand-over to onFrame.
void ScreenCapture::encoded(std::uint64_t identifier, encoder::Status status, encoder::InfoFlags flags,
                            const encoder::Sample* sample) {
  const std::uint64_t instant = now();
  const bool good = status == encoder::kNoError && (flags & encoder::kFrameDropped) == 0;
  std::int64_t maximumFrameBytes = 0;
  std::optional<std::uint64_t> submitInstant;
  {
    std::lock_guard lock(stateLock_);
    maximumFrameBytes = state_.maximumFrameBytes;
    auto pending = std::find(state_.pendingFrames.begin(), state_.pendingFrames.end(), identifier);
    // An earlier epoch's frame, or a second output of one already handled.
    if (pending == state_.pendingFrames.end()) return;
    state_.pendingFrames.erase(pending);
    if (auto found = state_.submitInstants.find(identifier); found != state_.submitInstants.end()) {
      submitInstant = found->second;
      state_.submitInstants.erase(found);
    }
    if (!state_.running) return;
    // Dropped without an error: nothing references it, a key frame follows.
    if (status == encoder::kNoError && !good) {
      state_.dropped += 1;
      state_.forceKey = true;
      if (state_.recoveryAttemptsRemaining > 0) state_.recoveryRequested = true;
    }
  }
  const bool readable = sample && sample->dataReady && sample->format && sample->data;
  if (status != encoder::kNoError) {
    // A failing encoder is not given the same picture again; the next one
    // goes as a key frame.
    frameLost(identifier, "Image H.264 invalide (" + std::to_string(status) + ")", false);
  } else if (good && !readable) {
    frameLost(identifier, "Image H.264 invalide (0)", true);
  }
  scheduleRecoveryIfNeeded();
  scheduleIdleRefreshIfNeeded();
  if (!good || !readable) return;

  // A sample without the mark counts as a key frame; only an explicit notSync makes it a dependent
  // one.
  const bool key = !sample->notSync.value_or(false);
  Bytes accessUnit;
  try {
    const encoder::FormatDescription& format = *sample->format;
    if (format.parameterSets.empty()) throw CastError("Configuration H.264 absente");
    std::vector<Bytes> parameterSets;
    // Parameter sets go in front of key frames alone, so that a decoder can start at any of them
    // without earlier data.
    if (key) {
      for (const Bytes& set : format.parameterSets) {
        if (!set.empty()) parameterSets.push_back(set);
      }
    }
    const std::size_t size = sample->data->size();
    if (size < 1 || size > static_cast<std::size_t>(maximumFrameBytes)) throw CastError("Image H.264 trop grande");
    // The limit is passed on again because parameter sets make the access unit larger than the
    // data just measured.
    accessUnit = H264::annexB(*sample->data, format.nalUnitHeaderLength, parameterSets,
                              static_cast<std::size_t>(maximumFrameBytes));
  } catch (const CastError& error) {
    // The frame has already left pendingFrames, so it is counted as dropped once, here, and its
    // picture may be sent again.
    frameLost(identifier, error.message, true);
    return;
  }
  const std::int64_t pts = sample->pts;  // already µs

  bool heldBack = false;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(stateLock_);
    // Any key frame, asked for or not, restarts the lab schedule's count.
    if (key && state_.labKeyframeSchedule) state_.labKeyframeSchedule->keyFrame(pts);
    // Frames encoded against a lost picture are not handed on until a key frame.
    if (state_.lostFrame.awaitingKeyFrame()) {
      // A key frame ends the wait and is handed on; any other frame is dropped, and lostFrame may
      // answer with a message to report.
      heldBack = !key;
      if (!key && state_.running) {
        state_.dropped += 1;
        failure = state_.lostFrame.heldBack();
      } else if (key) {
        state_.lostFrame.recovered();
      }
    }
  }
  if (failure) postError(*failure);
  if (heldBack) return;
  if (onFrame) onFrame(accessUnit, pts, key);

  bool soundCheck = false;
  std::optional<WindowReport> report;
  {
    std::lock_guard lock(stateLock_);
    // Read and cleared in one step under the lock, so a request leads to one sound check, and only
    // after a frame was handed on.
    soundCheck = std::exchange(state_.soundCheckPending, false);
    state_.sent += 1;
    // Uses the instant taken on entry, so the conversion and onFrame do not count as encoding
    // time. Submitted at 2,000,000,000 ns and delivered at 2,008,000,000 gives 8 ms; values above
    // 2000 ms are left out.
    if (submitInstant && instant >= *submitInstant) {
      const double milliseconds = static_cast<double>(instant - *submitInstant) / 1'000'000.0;
      if (milliseconds <= 2000) state_.encoderTimes.add(milliseconds);
    }
    report = closeWindowIfDue(instant);
  }
  if (soundCheck) primeSoundCheck();
  if (report) {
    postMain([sent = report->sent, dropped = report->dropped](ScreenCapture& capture) {
      if (capture.onStats) capture.onStats(sent, dropped);
    });
    // Unlike onStats, which is posted to the main queue, this handler runs directly on the thread
    // that delivered the frame.
    if (onPipelineStats) onPipelineStats(report->pipeline);
  }
}

}  // namespace pelorin
