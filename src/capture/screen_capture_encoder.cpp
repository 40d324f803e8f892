// The capture's video encoder session: its preparation, the reset of the
// frame bookkeeping that goes with it, and the first steps of every output.
#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "base/log.h"
#include "capture/screen_capture.h"
#include "cast/cast_error.h"
#include "cast/localized.h"

namespace pelorin {

namespace {

constexpr std::int64_t kPixelsPerBaseFrame = 2'073'600;  // 1920 × 1080
constexpr std::int64_t kKeyFrameIntervalSeconds = 3600;

// A frame rate below 1 would give no frame duration and no key-frame
// interval: it counts as 1.
std::int32_t effectiveFrameRate(std::int64_t frameRate) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(frameRate, 1, std::numeric_limits<std::int32_t>::max()));
}

bool fitsInt32(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::int32_t>::max(); }

}  // namespace

void ScreenCapture::setEncoderProperty(encoder::Property key, const encoder::PropertyValue& value,
                                       bool allowUnsupported) {
  const encoder::Status status = encoder_->setProperty(key, value);
  if (status == encoder::kNoError) return;
  if (status == encoder::kPropertyNotSupported && allowUnsupported) return;
  throw CastError(L("Réglage de l’encodeur refusé (", static_cast<std::int64_t>(status), ")"));
}

void ScreenCapture::prepareEncoder(const VideoQuality& quality) {
  if (encoder_) throw CastError(L("L’encodeur est déjà démarré"));
  if (pictureSink) {
    cursorFrameRate_ = quality.frameRate;
    std::lock_guard lock(stateLock_);
    resetSubmissions(quality);
    return;
  }

  std::vector<encoder::EncoderSpecification> specifications;
  if (!plainEncoder_) {
    specifications.push_back(
        {.enableHardwareAcceleratedVideoEncoder = true, .enableLowLatencyRateControl = true});
  }
  specifications.push_back({.enableHardwareAcceleratedVideoEncoder = true});

  const bool hevc = quality.width * quality.height > kPixelsPerBaseFrame;
  encoder::Status status = encoder::kEncoderNotFound;
  bool lowLatency = false;
  if (encoderFactory_) {
    if (!fitsInt32(quality.width) || !fitsInt32(quality.height)) {
      status = encoder::kParameterError;
    } else {
      for (const encoder::EncoderSpecification& specification : specifications) {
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

  const std::int64_t keyFrameInterval = std::int64_t{effectiveFrameRate(quality.frameRate)} * kKeyFrameIntervalSeconds;
  try {
    using encoder::Property;
    setEncoderProperty(Property::realTime, true, false);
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
    setEncoderProperty(Property::maxKeyFrameIntervalDuration, kKeyFrameIntervalSeconds, hevc);
    if (encoder_->prepareToEncodeFrames() != encoder::kNoError) throw CastError(L("L’encodeur H.264 n’est pas prêt"));
  } catch (...) {
    encoder_->invalidate();
    encoder_.reset();
    throw;
  }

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
  if (onEncoderPrepared) onEncoderPrepared(lowLatency);
  // Live encoder tuning of lab builds starts here; other builds have none.
}

void ScreenCapture::resetSubmissions(const VideoQuality& quality) {
  const std::int32_t fps = effectiveFrameRate(quality.frameRate);
  state_.frameDuration = base::MediaTime::make(1, fps);
  const std::int64_t pixels = std::max<std::int64_t>(0, quality.width) * std::max<std::int64_t>(0, quality.height);
  const std::int64_t units = std::max<std::int64_t>(1, (pixels + kPixelsPerBaseFrame - 1) / kPixelsPerBaseFrame);
  state_.maximumFrameBytes = kBaseFrameBytes * units;

  state_.encoderEpoch += 1;
  state_.forceKey = true;

  state_.pendingFrames.clear();
  state_.submitInstants.clear();
  state_.latestImage = nullptr;
  state_.latestCapturePTS = base::MediaTime::invalid();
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
  // The lab key-frame schedule is set here in lab builds with live tuning.

  state_.sent = 0;
  state_.dropped = 0;
  state_.lastReport = uptime_ ? uptime_() : 0;
  state_.sinkPresented = false;
  state_.running = true;
}

void ScreenCapture::endEncoder() {
  if (!encoder_) return;
  // Frames in flight get their outputs first; the wait is bounded.
  (void)encoder_->completeFrames(std::nullopt);
  encoder_->invalidate();
  encoder_.reset();
}

void ScreenCapture::encoded(std::uint64_t identifier, encoder::Status status, encoder::InfoFlags flags,
                            const encoder::Sample* sample) {
  const bool good = status == encoder::kNoError && (flags & encoder::kFrameDropped) == 0;
  {
    std::lock_guard lock(stateLock_);
    auto pending = std::find(state_.pendingFrames.begin(), state_.pendingFrames.end(), identifier);
    // An earlier epoch's frame, or a second output of one already handled.
    if (pending == state_.pendingFrames.end()) return;
    state_.pendingFrames.erase(pending);
    state_.submitInstants.erase(identifier);
    if (state_.running && !good) {
      state_.dropped += 1;
      state_.forceKey = true;
      if (status == encoder::kNoError && state_.recoveryAttemptsRemaining > 0) state_.recoveryRequested = true;
    }
    if (!state_.running) return;
  }
  // Frame recovery and idle refresh are scheduled here once they exist.
  if (status == encoder::kNoError && !good) return;
  if (status != encoder::kNoError || !sample) {
    const std::string message = "Image H.264 invalide (" + std::to_string(status) + ")";
    postError(message);
    return;
  }
  // Good frames become access units in the encoded-output step.
}

}  // namespace pelorin
