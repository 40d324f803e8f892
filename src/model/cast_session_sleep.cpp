// The session across sleep: a Cast session is torn down with its request
// kept and resumed after wake; an AirPlay session ends.
#include "base/localized.h"
#include "model/cast_model.h"

namespace pelorin {
namespace {

// Tells the system the application has let go, also when the model goes
// before the teardown ends (the task is then dropped).
struct LetGo {
  std::function<void()> done;
  explicit LetGo(std::function<void()> done) : done(std::move(done)) {}
  LetGo(const LetGo&) = delete;
  LetGo& operator=(const LetGo&) = delete;
  ~LetGo() {
    if (done) done();
  }
};

}  // namespace

void CastModel::followSleep() {
  if (!session_.power) return;
  std::weak_ptr<CastModel*> weak = self_;
  power::Power::SleepHandlers handlers;
  handlers.willSleep = [weak](std::function<void()> done) {
    auto held = weak.lock();
    if (!held) {
      done();
      return;
    }
    CastModel* self = *held;
    auto sleeping = [](CastModel* self, std::function<void()> done) -> base::Task<> {
      LetGo letGo(std::move(done));
      co_await self->systemWillSleep();
    };
    self->spawnOwned(sleeping(self, std::move(done)));
  };
  handlers.didWake = [weak] {
    if (auto held = weak.lock()) (*held)->systemDidWake();
  };
  session_.power->setSleepHandlers(std::move(handlers));
}

base::Task<> CastModel::systemWillSleep() {
  reconnection_.asleep = true;
  const bool airPlayRequest = reconnection_.request && reconnection_.request->isAirPlay;
  reconnection_.interrupt(airPlayRequest ? CastFailureDisposition::end : CastFailureDisposition::retry);
  cancelRetry();
  if (!busy_ && !stopping_) co_return;
  if (liveIsAirPlay_ && !stopping_) {
    endReason_ = "sleep";
    setError(L("AirPlay s’est arrêté pendant la veille"));
  }
  co_await cleanUpSession();
}

void CastModel::systemDidWake() {
  reconnection_.asleep = false;
  ++reconnection_.revision;
  cancelRetry();
  if (reconnection_.waiting) {
    scheduleReconnect(3.0);
    return;
  }
  restartDiscovery();
  queue_.post([weak = std::weak_ptr<CastModel*>(self_)] {
    if (auto held = weak.lock()) (*held)->refreshSources();
  });
}

}  // namespace pelorin
