// One failure of a starting or live Cast session, and the first-picture
// deadline.
#include <chrono>
#include <cmath>

#include "base/localized.h"
#include "model/cast_model.h"
#include "model/failure_category.h"
#include "model/failure_text.h"

namespace pelorin {

void CastModel::failed(const std::string& message, std::int64_t token, CastFailureDisposition disposition) {
  if (token != generation_ || stopping_) return;
  if (recoveredBeforeFailing(token, disposition)) return;

  const std::int64_t current = ++generation_;
  // Texts of the TV and of libraries come through here: shown cleaned.
  const std::string shown = cleanedFailureText(message);
  setError(shown);
  endReason_ = failureCategory(shown);
  const bool airPlay = liveIsAirPlay_ || (reconnection_.request && reconnection_.request->isAirPlay);
  reconnection_.interrupt(airPlay ? CastFailureDisposition::end : disposition);
  setReconnecting(reconnection_.waiting);
  spawnOwned(cleanUpWhenCurrent(current, true));
}


base::Task<> CastModel::cleanUpWhenCurrent(std::int64_t token, bool nextTurn) {
  // Failures are reported from inside the session's own callbacks: the
  // teardown, which destroys those objects, waits for the next turn.
  if (nextTurn) {
    auto turn = [queue = &queue_](std::function<void(bool)> done) { queue->post([done] { done(true); }); };
    co_await base::completion<bool>(turn);
  }
  if (generation_ != token) co_return;
  co_await cleanUpSession();
}

void CastModel::armStartupTimeout(double seconds, std::int64_t token) {
  if (startupTimeout_) startupTimeout_.cancel();
  auto deadline = [](CastModel* self, double seconds, std::int64_t token) -> base::Task<> {
    try {
      co_await base::sleep(base::fromSeconds(seconds));
    } catch (const base::TaskCancelled&) {
      co_return;
    }
    if (token != self->generation_ || self->streaming_) co_return;
    const auto whole = static_cast<std::int64_t>(std::llround(seconds));
    self->failed(L("La diffusion n’a pas produit sa première image en ", std::to_string(whole),
                   " secondes. Vérifie la permission d’écran et réessaie."),
                 token,
                 self->reconnection_.established ? CastFailureDisposition::retry : CastFailureDisposition::end);
  };
  startupTimeout_ = spawnOwned(deadline(this, seconds, token));
}

}  // namespace pelorin
