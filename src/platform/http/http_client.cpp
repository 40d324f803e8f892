/*
 * Checks addresses and keeps the book of open requests, leaving the transfer itself to the backend
 * behind start() and abort(). Each callback waits in a table under its id until an answer, from
 * whatever source, is posted to the main queue and takes it out. The table is touched on the main
 * thread alone, so it needs no lock. The awaiter puts the same send() and cancel() under a
 * coroutine.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace pelorin::http {
namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<std::string> refusal(const std::string& url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; })) {
    return "address with blanks or control characters";
  }
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return "address without a scheme";
  const std::string scheme = lowered(url.substr(0, schemeEnd));
  if (scheme != "https" && scheme != "http") return "scheme " + scheme + " not allowed";
  const auto authorityStart = schemeEnd + 3;
  const auto authorityEnd = url.find_first_of("/?#", authorityStart);
  // Without a path, query or fragment authorityEnd is npos, and the oversized count simply takes
  // the rest of the text.
  const std::string authority = url.substr(authorityStart, authorityEnd - authorityStart);
  if (authority.find('@') != std::string::npos) return "address with user information";
  std::string host = authority;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return "malformed host";
    port = host.substr(close + 1);
    // The brackets stay with the host, as isLoopback expects: "[::1]:8080" splits into "[::1]" and
    // ":8080".
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return "malformed host";
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    port.erase(0, 1);
    // The length test comes before stoi, which would throw on a number too large for int. "99999"
    // passes it and fails the range test.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stoi(port) > 65535) {
      return "malformed port";
    }
  }
  if (host.empty()) return "address without a host";
  if (scheme == "http" && !isLoopback(lowered(host))) return "plain http only to a loopback address";
  return std::nullopt;
}

Client::Client(base::MainQueue& queue) : queue_(queue) {}

Client::~Client() = default;

Client::RequestId Client::send(Request request, Callback callback) {
  const RequestId id = nextId_++;
  // Stored before the address check, so that a refusal reaches the callback by the same queued
  // path.
  pending_->callbacks.emplace(id, std::move(callback));
  if (auto why = refusal(request.url)) {
    post(id, Answer{.kind = Answer::Kind::refused, .error = *why});
    return id;
  }
  start(id, std::move(request));
  return id;
}

void Client::cancel(RequestId id) {
  if (!pending_->callbacks.contains(id)) return;
  abort(id);
  post(id, Answer{.kind = Answer::Kind::cancelled, .error = "cancelled"});
}

void Client::deliver(RequestId id, Answer answer) { post(id, std::move(answer)); }

void Client::post(RequestId id, Answer answer) {
  // The first answer posted wins: a late backend answer after cancel() finds no callback.
  queue_.post([pending = std::weak_ptr(pending_), id, answer = std::move(answer)]() mutable {
    auto kept = pending.lock();
    if (!kept) return;
    auto found = kept->callbacks.find(id);
    if (found == kept->callbacks.end()) return;
    // Taken out of the table before it runs, so the callback may itself call send() or cancel().
    auto callback = std::move(found->second);
    kept->callbacks.erase(found);
    callback(std::move(answer));
  });
}

Client::Awaiter Client::perform(Request request) { return Awaiter(*this, std::move(request)); }

void Client::Awaiter::suspend(std::coroutine_handle<> h) {
  if (context_->cancelled) {
    base::task_detail::resumeLater(context_, h);
    return;
  }
  const RequestId id = client_.send(std::move(request_), [this, context = context_, h](Answer answer) {
    context->wake = nullptr;
    answer_.emplace(std::move(answer));
    base::task_detail::resumeNow(context, h);
  });
  // Set after send() has returned, which works because the callback never runs inside send(). The
  // cancelled answer then resumes the coroutine, and await_resume throws.
  context_->wake = [&client = client_, id] { client.cancel(id); };
}

Answer Client::Awaiter::await_resume() {
  if (context_->cancelled) throw base::TaskCancelled();
  return std::move(*answer_);
}

}  // namespace pelorin::http
