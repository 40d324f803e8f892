// Resuming an interrupted Cast session: attempts after 2, 4, 8, 15, then
// every 30 s, each with a fresh TV search, until the TV is listed again.
#include <algorithm>
#include <cmath>

#include "base/localized.h"
#include "model/cast_model.h"

namespace pelorin {

void CastModel::restartDiscovery() {
  discovery_->stop();
  discovery_->setDevices({});
  discovery_->start();
}

void CastModel::cancelRetry() {
  if (retryTask_) retryTask_.cancel();
  retryTask_ = {};
}

void CastModel::scheduleReconnect(double minimumDelay) {
  // An attempt that ended without starting anything is no longer pending.
  if ((retryTask_ && !retryTask_.done()) || stopping_) return;
  const auto delay = reconnection_.nextDelay();
  if (!delay) return;
  const std::uint64_t revision = reconnection_.revision;
  // The TV may be back under another address.
  restartDiscovery();
  const double wait = std::max(*delay, minimumDelay);
  const std::string name = reconnection_.request ? reconnection_.request->deviceName : L("la TV");
  setPhase(L("Reconnexion à ", name, "…"));
  setDetail(L("Nouvelle tentative dans ", static_cast<std::int64_t>(std::trunc(wait)),
              " s. Arrêter annule la reprise."));
  retryTask_ = spawnOwned(reconnectAttempt(wait, revision));
}

base::Task<> CastModel::reconnectAttempt(double wait, std::uint64_t revision) {
  try {
    co_await base::sleep(base::fromSeconds(wait));
  } catch (const base::TaskCancelled&) {
    co_return;
  }
  const ReconnectionState& state = reconnection_;
  if (state.revision != revision || !state.enabled || !state.waiting || !state.request || state.asleep) co_return;
  retryTask_ = {};
  const CastSessionRequest request = *state.request;
  if (const CastDevice* tv = listedDevice(request.deviceID)) {
    const CastDevice device = *tv;
    co_await startSession(request, device);
    co_return;
  }
  scheduleReconnect(0);
}

void CastModel::autoReconnectChanged() {
  const bool wasWaiting = reconnection_.waiting;
  reconnection_.enabled = autoReconnect_;
  if (autoReconnect_ || !wasWaiting) return;
  reconnection_.clear();
  cancelRetry();
  spawnOwned(stop());
}

}  // namespace pelorin
