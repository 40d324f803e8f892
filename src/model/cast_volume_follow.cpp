// The TV's volume follows this computer's output level and mute, and the
// computer's level follows what the TV's remote does. TVVolumeKeys decides;
// this carries its decisions out on the channel, the sound tap and the
// stored volume to give back at the end.
#include "base/log.h"
#include "base/localized.h"
#include "model/cast_model.h"
#include "model/printf_text.h"

namespace pelorin {
namespace {

bool diagnostics(const base::Defaults& defaults) { return defaults.boolean("diagnosticsEnabled").value_or(false); }

std::string decisionLine(const TVVolumeKeys::Decision& decision) {
  std::string level = decision.level ? printfText("%.3f", {*decision.level}) : std::string("inchangé");
  std::string mute;
  if (decision.muted) mute = *decision.muted ? ", coupé" : ", son rétabli";
  std::string mac;
  if (decision.macLevel) {
    mac = printfText(L(" · curseur du Mac mis à %.3f%@"),
                     {static_cast<double>(decision.macLevel->volume),
                      std::string(decision.macLevel->muted ? " (coupé)" : "")});
  }
  return printfText("Orvanta son : volume de la Chromecast → %@%@%@", {level, mute, mac});
}

}  // namespace

void CastModel::macVolumeChanged(const MacVolume& volume) {
  if (!capture_ || !channel_) return;
  lastMacVolume_ = volume;
  const bool soundOnTV = audioOnTV_ && !audioDeclined_;
  const std::optional<CastChannel::ReceiverVolume> pending = preferences_.volumeToRestore(volumeKeys_.deviceID);
  const double now = base::seconds(queue_.now().time_since_epoch());
  const TVVolumeKeys::Decision decision =
      volumeKeys_.keys(volume, receiverVolume_, pending, soundOnTV, defaults_.text(TVVolumeKeys::kSettingKey), now);

  capture_->volumeInStream = decision.volumeInStream;
  std::shared_ptr<SystemAudioTap> tap = capture_->audioTap();
  if (tap) tap->setAppliesVolume(decision.volumeInStream);
  channel_->setReceiverVolume(decision.level, decision.muted);
  if (decision.macLevel && tap) tap->setMacLevel(*decision.macLevel);

  if (diagnostics(defaults_) && (decision.level || decision.muted || decision.macLevel)) {
    base::log(decisionLine(decision));
  }

  if (!decision.toStore) return;
  preferences_.setVolumeToRestore(*decision.toStore, volumeKeys_.deviceID);
  if (!*decision.toStore && decision.level && decision.muted && receiverVolume_) {
    // The TV's next report would say the same; the model knows it now.
    receiverVolume_->level = *decision.level;
    receiverVolume_->muted = *decision.muted;
  }
}

void CastModel::receiverVolumeReported(const CastChannel::ReceiverVolume& volume) {
  receiverVolume_ = volume;
  const std::optional<MacVolume> follow =
      volumeKeys_.receiverReported(volume, base::seconds(queue_.now().time_since_epoch()));
  if (!follow) {
    // The first report before steering began may begin it.
    if (!volumeKeys_.toRestore && lastMacVolume_) {
      const MacVolume last = *lastMacVolume_;
      macVolumeChanged(last);
    }
    return;
  }
  if (capture_) {
    if (std::shared_ptr<SystemAudioTap> tap = capture_->audioTap()) tap->setMacLevel(*follow);
  }
  if (diagnostics(defaults_)) {
    base::log(printfText(L("Orvanta son : volume changé sur la Chromecast (%.3f%@), le curseur du Mac suit"),
                         {static_cast<double>(follow->volume), std::string(follow->muted ? ", coupé" : "")}));
  }
}

}  // namespace pelorin
