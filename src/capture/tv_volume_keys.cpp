/*
 * Settles volume changes from two sides: keys takes the local ones and receiverReported the TV's.
 * Both compare with the shared current level and move it before they answer, so a decision that
 * has been carried out does not return as a new change. Until keys has taken charge,
 * receiverReported answers nothing. Losing eligibility clears the state and hands back the level
 * to restore.
 */
#include "capture/tv_volume_keys.h"

#include <algorithm>
#include <cmath>

namespace pelorin {
namespace {

constexpr double kLevelStep = 0.01;
// A TV report this long after a command can no longer be its echo.
constexpr double kEchoWindow = 2.0;

}  // namespace

TVVolumeKeys::Decision TVVolumeKeys::keys(const MacVolume& mac, const std::optional<ReceiverVolume>& receiver,
                                          const std::optional<ReceiverVolume>& pending, bool soundOnTV,
                                          const std::optional<std::string>& setting, double now) {
  std::optional<ReceiverVolume> candidate = toRestore ? toRestore : pending;
  bool eligible = soundOnTV && mac.settable && setting != kStreamSetting && receiver.has_value() &&
                  receiver->controlType == "attenuation";
  Decision decision;
  if (!eligible) {
    current.reset();
    macDevice.reset();
    recentLevels.clear();
    recentMutes.clear();
    if (candidate) {
      toRestore.reset();
      decision.level = candidate->level;
      decision.muted = candidate->muted;
      decision.toStore = std::optional<ReceiverVolume>{};
    }
    return decision;
  }

  if (!toRestore) {
    // A stored level wins over the TV's present one, which may already be a level the keys set
    // earlier.
    toRestore = pending ? pending : receiver;
    decision.toStore = toRestore;
  }
  decision.volumeInStream = false;

  // On taking charge or after a device switch the local side adopts the TV's level and nothing is
  // sent, so the TV does not jump.
  if (!current || !macDevice || *macDevice != mac.device) {
    current = Level{receiver->level, receiver->muted};
    macDevice = mac.device;
    decision.macLevel = MacVolume{static_cast<float>(receiver->level), receiver->muted, mac.device, mac.settable};
    return decision;
  }

  float clamped = mac.volume <= 0 ? 0.0f : (mac.volume > 1 ? 1.0f : mac.volume);
  double level = static_cast<double>(clamped);  // widened, never rounded
  Level next = *current;
  // With current at 0.50, a local 0.505 sends nothing and leaves current alone, so small moves add
  // up until they reach a step.
  if (std::fabs(level - current->level) >= kLevelStep) {
    decision.level = level;
    recentLevels.push_back({level, now});
    next.level = level;
  }
  if (mac.muted != current->muted) {
    decision.muted = mac.muted;
    recentMutes.push_back({mac.muted, now});
    next.muted = mac.muted;
  }
  current = next;
  return decision;
}

std::optional<MacVolume> TVVolumeKeys::receiverReported(const ReceiverVolume& reported, double now) {
  if (!toRestore || !current || !macDevice) return std::nullopt;
  std::erase_if(recentLevels, [&](const SentLevel& sent) { return now - sent.at > kEchoWindow; });
  std::erase_if(recentMutes, [&](const SentMute& sent) { return now - sent.at > kEchoWindow; });

  Level next = *current;
  bool nearCurrent = std::fabs(reported.level - current->level) < kLevelStep;
  // After 0.50 and then 0.56 were sent, a late report of 0.50 is far from current but matches a
  // sent level, so the slider does not jump back.
  bool echoedLevel = std::any_of(recentLevels.begin(), recentLevels.end(), [&](const SentLevel& sent) {
    return std::fabs(reported.level - sent.level) < kLevelStep;
  });
  if (!nearCurrent && !echoedLevel) next.level = reported.level;

  bool echoedMute = reported.muted != current->muted &&
                    std::any_of(recentMutes.begin(), recentMutes.end(),
                                [&](const SentMute& sent) { return sent.muted == reported.muted; });
  if (!echoedMute) next.muted = reported.muted;

  if (next == *current) return std::nullopt;
  current = next;
  return MacVolume{static_cast<float>(next.level), next.muted, *macDevice, true};
}

}  // namespace pelorin
