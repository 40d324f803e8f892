#pragma once
// One HTTP request: method, URL, headers, body and a time-out; the answer
// comes on the main queue. Only https goes out; plain http only to a loopback
// address (test peers). Any other address is refused without a request.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/main_queue.h"
#include "base/task.h"
#include "base/time.h"

namespace pelorin::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  base::Duration timeout = std::chrono::seconds(30);
};

struct Answer {
  enum class Kind {
    response,        // an HTTP status (3xx included: redirects are not followed)
    transportError,  // no connection, TLS failure, time-out, reset …
    cancelled,       // cancel() or the awaiting task was cancelled
    refused,         // the address is not allowed; nothing was sent
    notHttp,         // a reply that carries no HTTP status
  };
  Kind kind = Kind::transportError;
  int status = 0;
  Headers headers;
  std::string body;   // at most kMaxBody bytes; the rest is dropped
  std::string error;  // why, for the log; empty for a response
};

// Read this much of a body, then drop the rest.
inline constexpr std::size_t kMaxBody = 64 * 1024;

// Why `url` may not be requested, or nothing when it may: https to any host,
// http to 127.0.0.0/8, ::1 or "localhost" only.
std::optional<std::string> refusal(const std::string& url);

class Client {
 public:
  using RequestId = std::uint64_t;
  using Callback = std::function<void(Answer)>;

  explicit Client(base::MainQueue& queue);
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Main thread. `callback` runs once on the main queue, never inside send().
  RequestId send(Request request, Callback callback);
  // Main thread. The request's callback gets a cancelled answer unless it
  // already has its answer; unknown ids are ignored.
  void cancel(RequestId id);

  class Awaiter;
  // From a main-queue task: co_await client.perform(request). Cancelling the
  // task cancels the request (and the wait throws TaskCancelled).
  Awaiter perform(Request request);

  base::MainQueue& queue() const { return queue_; }

 protected:
  // Main thread. Start the request; finish it with deliver().
  virtual void start(RequestId id, Request request) = 0;
  // Main thread. Stop the request; its answer, if it comes, is ignored.
  virtual void abort(RequestId id) = 0;
  // Any thread, at most once per request.
  void deliver(RequestId id, Answer answer);

 private:
  struct Pending {
    std::unordered_map<RequestId, Callback> callbacks;
  };
  void post(RequestId id, Answer answer);

  base::MainQueue& queue_;
  RequestId nextId_ = 1;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

class Client::Awaiter {
 public:
  Awaiter(Client& client, Request request) : client_(client), request_(std::move(request)) {}
  bool await_ready() noexcept { return false; }
  template <typename P>
  void await_suspend(std::coroutine_handle<P> h) {
    context_ = h.promise().context;
    suspend(h);
  }
  Answer await_resume();

 private:
  void suspend(std::coroutine_handle<> h);
  Client& client_;
  Request request_;
  std::optional<Answer> answer_;
  std::shared_ptr<base::task_detail::Context> context_;
};

}  // namespace pelorin::http
