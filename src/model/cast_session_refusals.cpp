// Restarts that spare a failing session: the TV does not take the sound
// codec, asks for a smaller picture, or refuses 4K.
#include <chrono>

#include "base/log.h"
#include "base/localized.h"
#include "model/cast_model.h"
#include "model/cast_start_values.h"
#include "model/early_sound_stalls.h"
#include "model/failure_text.h"
#include "model/native_message.h"

namespace pelorin {

// Decides whether a failing session can be restarted with other settings instead of ending.
// failed() asks recoveredBeforeFailing first, which judges the last sound measurements and may
// switch the codec through soundRefused. Picture refusals enter at formatRefused, which passes
// anything above 1080p to ultraHDRefused. What was learned is stored in preferences_ under the
// TV's id before castAgain, because startSession and startCapturing read it back from there.
const CastDevice* CastModel::listedDevice(const std::string& deviceId) const {
  for (const auto& device : discovery_->devices()) {
    if (device.id == deviceId) return &device;
  }
  return nullptr;
}

// Returns true when a restart has taken the place of the failure, and failed() then leaves the
// session state alone. Sound that goes unanswered is tried first, early stalls second. A failure
// meant to end the session is never turned into a restart.
bool CastModel::recoveredBeforeFailing(std::int64_t token, CastFailureDisposition disposition) {
  if (disposition == CastFailureDisposition::end || liveIsAirPlay_ || !reconnection_.request ||
      reconnection_.request->isAirPlay) {
    return false;
  }
  if (!lastSound_ || audioDeclined_ || !isAudioOpusAvailable()) return false;
  const auto [codec, sample] = *lastSound_;
  const CastSessionRequest request = *reconnection_.request;

  if (soundUnanswered(sample, 0.3)) {
    if (const CastDevice* tv = listedDevice(request.deviceID)) {
      // Copied because the pointer leads into the discovery's own list, which restartDiscovery
      // empties.
      const CastDevice device = *tv;
      if (soundRefused(codec, request, device, token)) return true;
    }
  }

  // Sound that stalls within 10 s of the first picture (or of the sound
  // starting to flow), twice in a row for one TV.
  std::optional<base::TimePoint> since = castSummary_ && castSummary_->firstFrame ? castSummary_->firstFrame
                                                                                  : soundFlowingSince_;
  const bool early = sample.audioActive == 1 && sample.audioFrames.value_or(0) > 0 && since &&
                     queue_.now() - *since < std::chrono::seconds(10);
  if (earlyStalls_.cut(request.deviceID, early)) {
    if (const CastDevice* tv = listedDevice(request.deviceID)) {
      const CastDevice device = *tv;
      if (soundRefused(codec, request, device, token)) return true;
    }
  }
  return false;
}

// Switches a TV to the other codec, at most once while its id stays in soundCodecSwitched_;
// without that limit, two codecs that both fail would alternate endlessly. False means nothing was
// changed and the failure takes its course.
bool CastModel::soundRefused(AudioCodec codec, const CastSessionRequest& request, const CastDevice& device,
                             std::int64_t token) {
  if (token != generation_ || stopping_ || !reconnection_.request || *reconnection_.request != request ||
      soundCodecSwitched_.count(device.id) != 0) {
    return false;
  }
  const AudioCodec to = codec == AudioCodec::opus ? AudioCodec::aac : AudioCodec::opus;
  base::log("Orvanta: la TV ne prend pas ou ne lit pas le son " + std::string(rawValue(codec)) + ", passage en " +
            std::string(rawValue(to)));
  soundCodecSwitched_.insert(device.id);
  preferences_.setAudioCodec(to, device.id);
  castAgain(request, device, request.profile.quality,
            codec == AudioCodec::opus ? L("Cette TV refuse le son Opus : passage en AAC…")
                                      : L("Cette TV refuse le son AAC : passage en Opus…"));
  return true;
}

void CastModel::formatRefused(const std::string& text, const std::optional<ReceiverLimits>& limits,
                              const VideoQuality& quality, const CastSessionRequest& request,
                              const CastDevice& device, std::int64_t token) {
  // 3840 × 2160 is 8,294,400 pixels against 2,073,600 for 1920 × 1080, so it goes the 4K way;
  // exactly 1080p stays here and is fitted to the limits.
  if (quality.width * quality.height > 1920 * 1080) {
    ultraHDRefused(text, limits, request, device, token);
    return;
  }
  if (token != generation_ || stopping_ || !reconnection_.request || *reconnection_.request != request) return;
  if (limits) {
    if (auto smaller = quality.fitted(*limits)) {
      base::log("Orvanta: la TV demande une image plus petite (" + cleanedFailureText(text) + "), passage en " +
                std::to_string(smaller->width) + " × " + std::to_string(smaller->height));
      preferences_.setReceiverLimits(*limits, device.id);
      castAgain(request, device, *smaller,
                L("Cette TV demande une image plus petite : passage en ", qualityLabel(*smaller), "…"));
      return;
    }
  }
  // Reached without limits or when no smaller quality fits them. The end disposition also keeps
  // recoveredBeforeFailing from trying a codec switch.
  failed(nativeMessage(text), token, CastFailureDisposition::end);
}

void CastModel::ultraHDRefused(const std::string& text, const std::optional<ReceiverLimits>& limits,
                               const CastSessionRequest& request, const CastDevice& device, std::int64_t token) {
  if (token != generation_ || stopping_ || !reconnection_.request || *reconnection_.request != request) return;
  base::log("Orvanta: 4K refusée par la TV (" + cleanedFailureText(text) + "), passage en 1080p");
  if (limits) {
    ReceiverLimits refused = *limits;
    // With this flag stored, startSession leaves the 4K rate empty for this TV even when
    // forceUltraHD_ is set.
    refused.refusedUltraHD = true;
    preferences_.setReceiverLimits(refused, device.id);
  }
  castAgain(request, device, *VideoQuality::fromRawValue("fullHD1080"), L("Cette TV refuse la 4K : passage en 1080p…"));
}

}  // namespace pelorin
