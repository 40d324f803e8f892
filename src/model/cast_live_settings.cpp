// Settings changed while a session runs: the locked ones of an AirPlay
// session, the Cast-side choices kept across an AirPlay TV, the restart of a
// live Cast session with new settings and the priority switched in place.
#include <chrono>

#include "base/localized.h"
#include "model/cast_model.h"

namespace pelorin {

bool CastModel::keptForAirPlay(const std::function<void()>& writeOld) {
  if (!airPlayLocked()) return false;
  // The write of the old value runs the handler again; it lands here and
  // only answers true.
  if (!undoingLockedChange_) {
    undoingLockedChange_ = true;
    writeOld();
    undoingLockedChange_ = false;
  }
  return true;
}

void CastModel::keepCastSide() {
  if (castSideBeforeAirPlay_) return;
  castSideBeforeAirPlay_ = CastSideChoice{mode_, screenCount_, quality_};
}

void CastModel::restartIfLive() {
  if (!streaming_ || stopping_ || applyingProfile_ || liveIsAirPlay_) return;
  if (restartTask_) restartTask_.cancel();
  auto wait = [](CastModel* self) -> base::Task<> {
    co_await base::sleep(std::chrono::milliseconds(600));
    if (!self->streaming_ || self->stopping_) co_return;
    // Once the stop begins nothing cancels the restart.
    self->spawnOwned(self->restartWithNewSettings());
  };
  restartTask_ = spawnOwned(wait(this));
}

base::Task<> CastModel::restartWithNewSettings() {
  co_await stop();
  const std::string applying = L("Application des nouveaux réglages…");
  setPhase(applying);
  co_await base::sleep(std::chrono::milliseconds(300));
  co_await startSelected();
  // A start that was refused leaves no session: the model rests and says why
  // rather than showing the restart for ever.
  if (busy_ || stopping_ || phase_ != applying) co_return;
  std::optional<std::string> reason = startUnavailableReason();
  setPhase(L("Prêt à diffuser"));
  setDetail(L("Choisis ce que tu veux partager et ta Chromecast."));
  if (reason) setError(*reason);
}

void CastModel::applyPriorityLive() {
  if (!streaming_ || !liveAdaptive_) return;
  if (liveAdaptive_->priority() == priority_) return;
  if (!reconnection_.request) return;
  const std::string& deviceID = reconnection_.request->deviceID;
  const AdaptiveStream::Decision decision =
      liveAdaptive_->switchPriority(priority_, preferences_.rememberedPlayoutDelay(deviceID));
  auto capture = liveCapture();
  auto sender = liveSender();
  if (decision.bitRate && capture) capture->setAverageBitRate(*decision.bitRate);
  // The sender limits both delays to its 32-bit range.
  if (decision.playoutDelay && sender) sender->setPlayoutDelay(*decision.playoutDelay);
  if (decision.extraDelay && sender) sender->setExtraDelay(*decision.extraDelay);
  if (decision.frameRate && capture) capture->setFrameRate(*decision.frameRate);
}

}  // namespace pelorin
