/*
 * Runs a scripted Cast receiver on a loopback TCP socket, with one thread owning the listening
 * socket, the single client and its TLS session. The sending functions touch neither socket nor
 * TLS: they put an item in an outbox under the mutex and write to an eventfd, which brings the
 * thread out of poll to send it. Incoming bytes go through the TLS session and the wire decoder;
 * each message is answered from the script, recorded, then handed to the test's callback.
 * Observers read the record under the same mutex, and the waiting functions sleep on a condition
 * variable that the thread notifies.
 */
#include "support/fake_cast_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>

namespace pelorin::testing {
namespace {

std::string compact(const Json::Value& body) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, body);
}

// Gives nothing for text that is not JSON, so callers skip such a payload instead of failing.
std::optional<Json::Value> parsed(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return std::nullopt;
  return value;
}

}  // namespace

// Shared between the receiver thread and the test's threads. What the mutex guards may be touched
// by either; the client socket, TLS session and decoder need no lock because only the thread uses
// them once it runs.
struct FakeCastReceiver::State {
  Options options;
  std::shared_ptr<X509> certificate;
  std::shared_ptr<EVP_PKEY> key;
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  std::thread thread;

  // Not recursive: enqueue(), dropClient() and the observers lock it themselves, so none of them
  // may be called while it is held.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Guarded by mutex.
  bool stopping = false;
  // Grows over the receiver's whole life; a new connection does not clear it, so messages of
  // earlier connections stay in front.
  std::vector<Message> received;
  int connections = 0;
  bool disconnected = false;
  bool answerPings = true;
  bool reachable = true;
  enum class End { close, reset };
  // Bytes and endings share one queue so that a close or reset takes effect only after the bytes
  // queued before it.
  std::deque<std::variant<Bytes, End>> outbox;
  std::map<std::string, std::vector<Json::Value>> launchReplies;

  // The receiver thread's own.
  SSL_CTX* ctx = nullptr;
  int clientFd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  CastWire::Decoder decoder;

  // Makes wakeFd readable, which ends the poll in run(). Change the guarded state first and wake
  // afterwards, or the thread may look too early and go back to sleep. Several wakes may merge
  // into one, so the thread handles all pending work each time.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }

  void enqueue(std::variant<Bytes, End> item) {
    {
      std::lock_guard lock(mutex);
      outbox.push_back(std::move(item));
    }
    wake();
  }

  // Ends the current client, if there is one, and marks the connection as gone. SSL_free leaves
  // the descriptor open, because SSL_set_fd does not hand over its ownership, so it is closed
  // separately. Call it without the mutex held.
  void dropClient() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (clientFd >= 0) ::close(clientFd);
    clientFd = -1;
    handshaken = false;
    // A frame cut off by the end of this connection must not be joined to the first bytes of the
    // next one.
    decoder = {};
    std::lock_guard lock(mutex);
    disconnected = true;
    changed.notify_all();
  }

  // Blocks (on poll) until everything is written or the client is gone.
  void writeAll(const Bytes& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size() && ssl && handshaken) {
      // After a WANT result the offset is unchanged, so the retry passes the same pointer and
      // length, as OpenSSL requires of a repeated write.
      int result = SSL_write(ssl, bytes.data() + offset, static_cast<int>(bytes.size() - offset));
      if (result > 0) {
        offset += static_cast<std::size_t>(result);
        continue;
      }
      int code = SSL_get_error(ssl, result);
      if (code != SSL_ERROR_WANT_WRITE && code != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        dropClient();
        return;
      }
      // TLS may have to read before it can go on writing, so the wait is for whichever direction
      // OpenSSL asked for. The time limit only leads to another try.
      pollfd entry{clientFd, static_cast<short>(code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&entry, 1, 1000);
    }
  }

  // Takes the whole outbox in one swap, so the mutex is free during the writes and other threads
  // can go on queueing.
  void flushOutbox() {
    std::deque<std::variant<Bytes, End>> items;
    {
      std::lock_guard lock(mutex);
      if (!handshaken) return;  // kept until the connection is up
      items.swap(outbox);
    }
    for (auto& item : items) {
      // An ending earlier in the batch discards the rest of it. With A, reset, B taken together, A
      // is sent and B is dropped; had B been queued after the swap, it would wait for the next
      // connection.
      if (!ssl || !handshaken) return;
      if (auto* bytes = std::get_if<Bytes>(&item)) {
        writeAll(*bytes);
      } else if (std::get<End>(item) == End::close) {
        // Sends the TLS close notice before the TCP end, so the peer sees an orderly end of the
        // stream.
        SSL_shutdown(ssl);
        ::shutdown(clientFd, SHUT_RDWR);
        dropClient();
      } else {
        // Lingering switched on with a time of zero makes close() send a reset instead of the
        // normal TCP ending.
        linger reset{1, 0};
        setsockopt(clientFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        dropClient();
      }

    }
  }

  static void resetSocket(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }

  // Takes one waiting connection. There is room for a single client, so a new connection displaces
  // the one before it.
  void accept() {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex);
      if (!reachable) {
        // Refused connections count too, so a test can see attempts made while the receiver is
        // unreachable.
        ++connections;
        resetSocket(fd);
        return;
      }
    }
    if (options.noDelay) {
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    // Must come before clientFd is replaced, or the old descriptor would leak, and before
    // disconnected is cleared below, because it sets that flag.
    dropClient();
    clientFd = fd;
    if (options.tlsHandshake) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, clientFd);
      SSL_set_accept_state(ssl);
    }
    std::lock_guard lock(mutex);
    ++connections;
    disconnected = false;
    changed.notify_all();
  }

  // Called when poll reports something on the client. It advances the TLS handshake if that is not
  // finished, and otherwise reads and handles messages until the session has no more to give.
  void readClient(FakeCastReceiver& self) {
    if (!ssl) {  // no TLS: swallow whatever comes
      char sink[4096];
      ssize_t count = ::read(clientFd, sink, sizeof sink);
      if (count == 0 || (count < 0 && errno != EAGAIN)) dropClient();
      return;
    }
    if (!handshaken) {
      int result = SSL_do_handshake(ssl);
      if (result == 1) {
        handshaken = true;
        // Items queued before the handshake ended were held back by flushOutbox(), and their
        // wake-up is already used, so they are sent here.
        flushOutbox();
      } else {
        int code = SSL_get_error(ssl, result);
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) {
          ERR_clear_error();
          dropClient();
        }
      }
      return;
    }
    // Reads until OpenSSL wants more input: it may hold decrypted bytes that poll cannot see, and
    // stopping early could leave a message unhandled until the peer sends again.
    while (ssl) {
      std::uint8_t buffer[16384];
      int result = SSL_read(ssl, buffer, sizeof buffer);
      if (result <= 0) {
        int code = SSL_get_error(ssl, result);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) return;
        ERR_clear_error();
        dropClient();
        return;
      }
      std::vector<Message> messages;
      try {
        // One read may complete several messages or none; the decoder keeps a partial frame for
        // the next call.
        messages = decoder.append(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(result)));
      } catch (const CastError&) {
        dropClient();
        return;
      }
      for (const auto& message : messages) {
        // Answers are queued before the message shows as received, so a
        // test that saw it can rely on them going out first.
        answer(message, self);
        {
          std::lock_guard lock(mutex);
          received.push_back(message);
          changed.notify_all();
        }
        // Runs without the mutex, so the callback can use the send functions, which lock it. What
        // it sends is only queued here and goes out once run() comes round again.
        if (options.onMessage) options.onMessage(message, self);
      }
    }
  }

  bool answeringPings() {
    std::lock_guard lock(mutex);
    return answerPings;
  }

  // Queues the built-in reply to a device-auth challenge, a PING or a scripted LAUNCH. A message
  // that matches none of these gets no reply but is still recorded by the caller.
  void answer(const Message& message, FakeCastReceiver& self) {
    if (message.nameSpace == kDeviceAuth && message.binary && options.authReply) {
      if (auto reply = options.authReply(*message.binary)) {
        self.send(Message{"receiver-0", "sender-0", kDeviceAuth, std::nullopt, *reply});
      }
    } else if (message.text) {
      auto body = parsed(*message.text);
      std::string type = body && body->isObject() && (*body)["type"].isString() ? (*body)["type"].asString() : "";
      if (message.nameSpace == kHeartbeat && type == "PING" && answeringPings()) {
        Json::Value pong(Json::objectValue);
        pong["type"] = "PONG";
        self.sendJson(kHeartbeat, pong);
      } else if (message.nameSpace == kReceiver && type == "LAUNCH") {
        // Copied out under the lock because sendReceiver() takes the same mutex.
        std::vector<Json::Value> replies;
        {
          std::lock_guard lock(mutex);
          auto found = launchReplies.find((*body)["appId"].asString());
          if (found != launchReplies.end()) replies = found->second;
        }
        for (auto reply : replies) {
          // A reply that already has an id keeps it. For a LAUNCH with requestId 7, a
          // launchError() body goes out with 7, while a runningStatus() body keeps its own 0.
          if (!reply.isMember("requestId") && !reply.isMember("launchRequestId")) {
            reply["requestId"] = (*body)["requestId"];
          }
          self.sendReceiver(reply);
        }
      }
    }
  }

  // The thread's loop: wake-ups first, then a new connection, then the client's data. poll has no
  // time limit, so anything another thread wants done needs wake().
  void run(FakeCastReceiver& self) {
    for (;;) {
      pollfd fds[3] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}, {clientFd, POLLIN, 0}};
      nfds_t count = clientFd >= 0 ? 3 : 2;
      if (::poll(fds, count, -1) < 0) continue;
      if (fds[1].revents) {
        std::uint64_t value;
        // Reading sets the eventfd's counter back to zero; otherwise poll would return at once for
        // ever.
        [[maybe_unused]] auto got = ::read(wakeFd, &value, sizeof value);
        bool away = false;
        {
          std::lock_guard lock(mutex);
          // Leaves before the outbox is flushed, so items still queued at destruction are not
          // sent.
          if (stopping) break;
          away = !reachable;
          // Each send also wakes this loop, so whatever is queued while unreachable is thrown away
          // and not saved for later.
          if (away) outbox.clear();
        }
        if (away && clientFd >= 0) {
          resetSocket(clientFd);
          // resetSocket() has closed the descriptor; clearing it keeps dropClient() from closing
          // the same number again.
          clientFd = -1;
          dropClient();
        }
        flushOutbox();
      }
      if (fds[0].revents & POLLIN) accept();
      // The client may have been dropped or replaced since poll returned. A replacement is
      // non-blocking, so trying to read it early does no harm.
      if (count == 3 && clientFd >= 0 && fds[2].revents) readClient(self);
    }
    dropClient();
  }
};

FakeCastReceiver::FakeCastReceiver(Options options) : state_(std::make_unique<State>()) {
  // Writing to a connection the peer has closed would otherwise raise SIGPIPE and end the whole
  // test process. The setting is process-wide.
  std::signal(SIGPIPE, SIG_IGN);
  State& s = *state_;
  s.options = std::move(options);
  s.answerPings = s.options.answerPings;
  if (s.options.tlsHandshake) {
    if (!s.options.certificate || !s.options.key) throw std::invalid_argument("certificate and key needed");
    // The extra references are the ones the shared pointers release, so the caller may free its
    // own while the receiver lives.
    X509_up_ref(s.options.certificate);
    EVP_PKEY_up_ref(s.options.key);
    s.certificate.reset(s.options.certificate, X509_free);
    s.key.reset(s.options.key, EVP_PKEY_free);
    s.ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(s.ctx, s.certificate.get());
    SSL_CTX_use_PrivateKey(s.ctx, s.key.get());
    if (s.options.maximumTlsVersion != 0) {
      // Zero removes the lower bound, and security level 0 admits the old protocol versions that
      // OpenSSL's default level can refuse.
      SSL_CTX_set_min_proto_version(s.ctx, 0);
      SSL_CTX_set_max_proto_version(s.ctx, s.options.maximumTlsVersion);
      SSL_CTX_set_security_level(s.ctx, 0);
    }
  }
  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so the system picks a free one, and getsockname reads it back for
  // port().
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(s.listenFd, 4) != 0 ||
      ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fake receiver cannot listen");
  }
  s.port = ntohs(address.sin_port);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, because run() uses the descriptors and the TLS context without a lock.
  s.thread = std::thread([this] { state_->run(*this); });
}

// The thread must be joined before the descriptors are closed, since it polls them until it sees
// the stop flag.
FakeCastReceiver::~FakeCastReceiver() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake();
  state_->thread.join();
  ::close(state_->listenFd);
  ::close(state_->wakeFd);
  if (state_->ctx) SSL_CTX_free(state_->ctx);
}

int FakeCastReceiver::port() const { return state_->port; }

// Replaces the earlier script for this appId; an empty list means that its LAUNCH gets no reply.
void FakeCastReceiver::onLaunch(const std::string& appId, std::vector<Json::Value> replies) {
  std::lock_guard lock(state_->mutex);
  state_->launchReplies[appId] = std::move(replies);
}

// A missing argument leaves its member out of the body altogether instead of writing null.
Json::Value FakeCastReceiver::launchError(std::optional<std::string> reason,
                                          std::optional<std::string> extendedError) {
  Json::Value body(Json::objectValue);
  body["type"] = "LAUNCH_ERROR";
  if (reason) body["reason"] = *reason;
  if (extendedError) body["extendedError"] = *extendedError;
  return body;
}

Json::Value FakeCastReceiver::launchStatus(const std::string& status) {
  Json::Value body(Json::objectValue);
  body["type"] = "LAUNCH_STATUS";
  body["status"] = status;
  return body;
}

Json::Value FakeCastReceiver::runningStatus(const std::string& appId, const std::string& transportId,
                                            const std::string& sessionId) {
  Json::Value application(Json::objectValue);
  application["appId"] = appId;
  application["transportId"] = transportId;
  application["sessionId"] = sessionId;
  application["displayName"] = "Mirroring";
  Json::Value body(Json::objectValue);
  body["type"] = "RECEIVER_STATUS";
  body["requestId"] = 0;
  // The null values created by the lookups turn into an object and an array on first use, which
  // gives a list with one application.
  body["status"]["applications"].append(application);
  return body;
}

void FakeCastReceiver::send(const Message& message) { state_->enqueue(CastWire::framed(message)); }

void FakeCastReceiver::sendJson(const std::string& nameSpace, const Json::Value& body,
                                const std::string& source, const std::string& destination) {
  send(Message{source, destination, nameSpace, compact(body), std::nullopt});
}

void FakeCastReceiver::sendReceiver(const Json::Value& body) { sendJson(kReceiver, body); }

// The bytes skip CastWire::framed(), so a test can send broken or partial frames.
void FakeCastReceiver::sendRaw(Bytes bytes) { state_->enqueue(std::move(bytes)); }

void FakeCastReceiver::closeConnection() { state_->enqueue(State::End::close); }

void FakeCastReceiver::resetConnection() { state_->enqueue(State::End::reset); }

void FakeCastReceiver::setAnswerPings(bool answer) {
  std::lock_guard lock(state_->mutex);
  state_->answerPings = answer;
}

// The flag alone would only affect new connections; the wake makes the thread reset the live one
// as well.
void FakeCastReceiver::setReachable(bool reachable) {
  {
    std::lock_guard lock(state_->mutex);
    state_->reachable = reachable;
  }
  state_->wake();
}

std::vector<FakeCastReceiver::Message> FakeCastReceiver::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<FakeCastReceiver::Message> FakeCastReceiver::received(const std::string& nameSpace) const {
  std::vector<Message> result;
  for (auto& message : received()) {
    if (message.nameSpace == nameSpace) result.push_back(message);
  }
  return result;
}

// Binary payloads and text that does not parse are left out, so the result can be shorter than
// received() for the same namespace.
std::vector<Json::Value> FakeCastReceiver::bodies(const std::string& nameSpace) const {
  std::vector<Json::Value> result;
  for (auto& message : received(nameSpace)) {
    if (!message.text) continue;
    if (auto body = parsed(*message.text)) result.push_back(*body);
  }
  return result;
}

int FakeCastReceiver::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

bool FakeCastReceiver::disconnected() const {
  std::lock_guard lock(state_->mutex);
  return state_->disconnected;
}

// The condition is tested at once and again after each notification, so messages that came earlier
// count. It runs with the mutex held: it must use the vector it is given, as calling received() or
// a send function from it would deadlock.
bool FakeCastReceiver::waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->received); });
}

// Looks at the current state, not at history: a new accepted connection sets the flag back to
// false.
bool FakeCastReceiver::waitForDisconnect(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->disconnected; });
}

}  // namespace pelorin::testing
