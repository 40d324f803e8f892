/*
 * Folds bursts of model and discovery changes into one round of handler calls. Three observers
 * lead to changed(), which posts a single deliver() and ignores further changes until that has
 * begun. The posted call reaches the object through a weak pointer to self_, which the destructor
 * clears.
 */
#include "app/model_refresh.h"

#include <vector>

namespace pelorin::app {

ModelRefresh::ModelRefresh(base::MainQueue& queue, CastModel& model)
    : queue_(queue), model_(model), self_(std::make_shared<ModelRefresh*>(this)) {
  modelObserver_ = model_.observe([this](CastModel::Property) { changed(); });
  devicesObserver_ = model_.discovery().observeDevices([this](const std::vector<CastDevice>&) { changed(); });
  noteObserver_ = model_.discovery().observeNote([this](const std::string&) { changed(); });
}

ModelRefresh::~ModelRefresh() {
  *self_ = nullptr;
  model_.removeObserver(modelObserver_);
  model_.discovery().removeObserver(devicesObserver_);
  model_.discovery().removeObserver(noteObserver_);
}

ModelRefresh::SubscriptionId ModelRefresh::subscribe(Handler handler) {
  const SubscriptionId id = nextId_++;
  handlers_.emplace(id, std::move(handler));
  return id;
}

void ModelRefresh::unsubscribe(SubscriptionId id) { handlers_.erase(id); }

void ModelRefresh::changed() {
  if (pending_) return;
  pending_ = true;
  queue_.post([weak = std::weak_ptr<ModelRefresh*>(self_)] {
    auto self = weak.lock();
    if (self && *self) (*self)->deliver();
  });
}

void ModelRefresh::deliver() {
  // Cleared before the handlers run, so a change made by one of them posts another round instead
  // of being lost.
  pending_ = false;
  // A handler may subscribe or unsubscribe others: walk a copy of the ids.
  std::vector<SubscriptionId> ids;
  ids.reserve(handlers_.size());
  for (const auto& [id, handler] : handlers_) ids.push_back(id);
  for (SubscriptionId id : ids) {
    auto found = handlers_.find(id);
    // Unsubscribed by an earlier handler of this round; one added meanwhile waits for the next.
    if (found == handlers_.end()) continue;
    Handler handler = found->second;  // survives its own unsubscription
    handler();
  }
}

}  // namespace pelorin::app
