#pragma once
// Scripted HTTP for tests: answers (or failures) in the order scripted, each
// after its delay on the main queue's clock; every request is recorded.
// A request that finds no scripted answer stays open until answer() or cancel().
#include <deque>
#include <map>
#include <vector>

#include "platform/http/http_client.h"

namespace pelorin::http {

class SimClient final : public Client {
 public:
  explicit SimClient(base::MainQueue& queue) : Client(queue) {}
  ~SimClient() override;

  void script(Answer answer, base::Duration delay = base::Duration::zero());
  static Answer status(int code, std::string body = {});
  static Answer failure(std::string why);

  // Every request started, in order (refused ones are not).
  const std::vector<Request>& requests() const { return requests_; }
  // Requests started and not yet answered or cancelled.
  std::size_t open() const { return open_.size(); }
  // Answers the oldest open request that had no scripted answer (posted to the main queue).
  void answer(Answer answer);

 protected:
  void start(RequestId id, Request request) override;
  void abort(RequestId id) override;

 private:
  struct Scripted {
    Answer answer;
    base::Duration delay;
  };
  std::deque<Scripted> script_;
  std::vector<Request> requests_;
  // Open requests, oldest first, with their timer (0 while unscripted).
  std::map<RequestId, base::MainQueue::TimerId> open_;
};

}  // namespace pelorin::http
