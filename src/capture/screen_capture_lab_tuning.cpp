// Lab build: the capture's side of the live encoder tuning. Each prepared
// encoder gets its own tuning instance; an apply made for one encoder never
// touches the next.
#include <utility>

#include "base/paths.h"
#include "capture/screen_capture.h"

namespace pelorin {

using capture::LabLiveTuning;
using capture::LabTuningApplyResult;
using capture::LabTuningSettings;

namespace {

LabTuningApplyResult outcome(const char* phase) {
  LabTuningApplyResult result;
  result.phase = phase;
  return result;
}

}  // namespace

bool ScreenCapture::labLiveTuningEnabled() const {
  return bundleIdentifier_ && *bundleIdentifier_ == LabLiveTuning::kLabBundleIdentifier;
}

void ScreenCapture::startLabLiveTuning(const VideoQuality& quality) {
  if (!labLiveTuningEnabled()) return;
  const std::filesystem::path folder = labFolder_ ? *labFolder_ : base::cacheFolder(true);
  if (folder.empty()) return;

  // What the encoder was just prepared with: the quality's rate, no forced
  // key frames.
  LabTuningSettings defaults{.version = 1,
                             .revision = 0,
                             .admissionEnabled = labAdmissionControl_,
                             .bitRate = quality.bitRate,
                             .keyframeIntervalSeconds = 0};
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(stateLock_);
    state_.liveTuningConfiguration = defaults;
    epoch = state_.encoderEpoch;
  }
  auto apply = [owner = weakLink_, epoch](const LabTuningSettings& requested, LabLiveTuning::Completion completion) {
    // Queued under the link's lock: a capture that began to go may be
    // letting its queue go on the main thread.
    bool queued = false;
    postUnlessGoing(owner, [&](ScreenCapture& capture) {
      capture.queue_->async([&capture, owner, epoch, requested, completion] {
        if (!owner.lock()) {
          completion(outcome("staleSession"));
          return;
        }
        capture.applyLabTuning(requested, epoch, completion);
      });
      queued = true;
    });
    if (!queued) completion(outcome("staleSession"));
  };
  if (liveTuning_) liveTuning_->stop();
  liveTuning_ = LabLiveTuning::make(folder, defaults, bundleIdentifier_, std::move(apply));
  liveTuning_->start();
}

void ScreenCapture::stopLabLiveTuning() {
  if (auto tuning = std::move(liveTuning_)) tuning->stop();
}

void ScreenCapture::applyLabTuning(const LabTuningSettings& requested, std::uint64_t epoch,
                                   const LabLiveTuning::Completion& completion) {
  std::optional<LabTuningSettings> previous;
  {
    std::lock_guard lock(stateLock_);
    if (!state_.running || state_.encoderEpoch != epoch) {
      completion(outcome("staleSession"));
      return;
    }
    previous = state_.liveTuningConfiguration;
  }
  if (!encoder_) {
    completion(outcome("staleSession"));
    return;
  }
  if (!previous) {
    completion(outcome("unknownEncoderState"));
    return;
  }
  // No lock while the encoder is asked: it may call back into the capture.
  LabTuningApplyResult result = capture::LabVTLiveTuning::apply(requested, *previous, *encoder_);
  const bool succeeded = result.phase == "applied" || result.phase == "acceptedUnverified";
  {
    std::lock_guard lock(stateLock_);
    if (state_.encoderEpoch == epoch) {
      if (succeeded) {
        state_.liveTuningConfiguration = requested;
        if (state_.labKeyframeSchedule) state_.labKeyframeSchedule->intervalSeconds = requested.keyframeIntervalSeconds;
      } else if (result.phase == "rollbackFailed") {
        state_.liveTuningConfiguration.reset();
      }
    }
  }
  if (succeeded && onAdmissionControlChanged) onAdmissionControlChanged(requested.admissionEnabled);
  completion(std::move(result));
}

}  // namespace pelorin
