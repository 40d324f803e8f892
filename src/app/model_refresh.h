// One refresh per loop turn for the views that show the model.
//
// The model and discovery tell their observers of every single change; a
// start changes a dozen properties in one turn. Views subscribe here instead
// and are called once, on the main queue, after the turn's changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/main_queue.h"
#include "model/cast_model.h"

namespace pelorin::app {

class ModelRefresh final {
 public:
  using Handler = std::function<void()>;
  using SubscriptionId = std::uint64_t;

  ModelRefresh(base::MainQueue& queue, CastModel& model);
  ~ModelRefresh();
  ModelRefresh(const ModelRefresh&) = delete;
  ModelRefresh& operator=(const ModelRefresh&) = delete;

  CastModel& model() { return model_; }

  // `handler` runs once after each turn that changed the model or its
  // discovery (devices or note). It does not run at subscription.
  SubscriptionId subscribe(Handler handler);
  void unsubscribe(SubscriptionId id);

  // Any change counts: a view that changes something the model does not
  // publish can ask for a refresh too.
  void changed();

 private:
  void deliver();

  base::MainQueue& queue_;
  CastModel& model_;
  CastModel::ObserverId modelObserver_ = 0;
  CastDiscovery::ObserverId devicesObserver_ = 0;
  CastDiscovery::ObserverId noteObserver_ = 0;
  bool pending_ = false;
  SubscriptionId nextId_ = 1;
  std::map<SubscriptionId, Handler> handlers_;
  // Posted deliveries check it: the refresh may be gone before its turn.
  std::shared_ptr<ModelRefresh*> self_;
};

}  // namespace pelorin::app
