/*
 * Plays scripted answers through timers on the main queue. A request takes its script entry when
 * it starts, so cancelling it later uses that entry up. Without an entry it waits with timer 0
 * until answer() or abort() removes it.
 */
#include "platform/http/sim/sim_http_client.h"

namespace pelorin::http {

SimClient::~SimClient() {
  // The timers' functions hold this object, so none may fire after it is gone.
  for (const auto& [id, timer] : open_) {
    if (timer != 0) queue().cancel(timer);
  }
}

void SimClient::script(Answer answer, base::Duration delay) { script_.push_back({std::move(answer), delay}); }

Answer SimClient::status(int code, std::string body) {
  return Answer{.kind = Answer::Kind::response, .status = code, .body = std::move(body)};
}

Answer SimClient::failure(std::string why) { return Answer{.kind = Answer::Kind::transportError, .error = std::move(why)}; }

void SimClient::start(RequestId id, Request request) {
  requests_.push_back(std::move(request));
  if (script_.empty()) {
    open_.emplace(id, 0);
    return;
  }
  Scripted next = std::move(script_.front());
  script_.pop_front();
  // Cut to the limit that answers promise their receivers.
  if (next.answer.body.size() > kMaxBody) next.answer.body.resize(kMaxBody);
  const auto timer = queue().postAfter(next.delay, [this, id, answer = std::move(next.answer)]() mutable {
    open_.erase(id);
    deliver(id, std::move(answer));
  });
  open_.emplace(id, timer);
}

void SimClient::abort(RequestId id) {
  auto found = open_.find(id);
  if (found == open_.end()) return;
  if (found->second != 0) queue().cancel(found->second);
  open_.erase(found);
}

void SimClient::answer(Answer answer) {
  // Ids grow with each send(), so map order is age order. With no unscripted request waiting, the
  // answer is dropped.
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second != 0) continue;
    const RequestId id = it->first;
    open_.erase(it);
    if (answer.body.size() > kMaxBody) answer.body.resize(kMaxBody);
    deliver(id, std::move(answer));
    return;
  }
}

}  // namespace pelorin::http
