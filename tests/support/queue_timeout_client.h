#pragma once
// A real HTTP client whose requests also time out on the main queue's clock:
// on a virtual clock a test ends a request to a silent peer by advancing the
// clock instead of waiting out the time-out in real time. The inner client's
// own time-out still runs, in real time, behind it.
// Header only: the tests that use it already link the HTTP platform.
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/http/http_client.h"

namespace pelorin::testing {

class QueueTimeoutClient final : public http::Client {
 public:
  // `inner` answers on the same main queue and outlives this client.
  explicit QueueTimeoutClient(http::Client& inner) : Client(inner.queue()), inner_(inner) {}
  ~QueueTimeoutClient() override {
    for (const auto& [id, flight] : state_->flights) {
      queue().cancel(flight.timer);
      inner_.cancel(flight.inner);
    }
  }

 protected:
  void start(RequestId id, http::Request request) override {
    const base::Duration timeout = request.timeout;
    const std::weak_ptr<State> state = state_;
    const RequestId inner = inner_.send(std::move(request), [this, state, id](http::Answer answer) {
      if (state.expired() || !finish(id)) return;
      deliver(id, std::move(answer));
    });
    const auto timer = queue().postAfter(timeout, [this, id] {
      const auto found = state_->flights.find(id);
      if (found == state_->flights.end()) return;
      inner_.cancel(found->second.inner);
      state_->flights.erase(found);
      deliver(id, http::Answer{.kind = http::Answer::Kind::transportError, .error = "time-out"});
    });
    state_->flights[id] = {inner, timer};
  }

  void abort(RequestId id) override {
    const auto found = state_->flights.find(id);
    if (found == state_->flights.end()) return;
    inner_.cancel(found->second.inner);
    finish(id);
  }

 private:
  struct Flight {
    RequestId inner;
    base::MainQueue::TimerId timer;
  };
  struct State {
    std::unordered_map<RequestId, Flight> flights;
  };

  // Whether `id` was still in flight; it no longer is.
  bool finish(RequestId id) {
    const auto found = state_->flights.find(id);
    if (found == state_->flights.end()) return false;
    queue().cancel(found->second.timer);
    state_->flights.erase(found);
    return true;
  }

  http::Client& inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pelorin::testing
