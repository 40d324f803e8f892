/*
 * Runs one TLS client connection over a non-blocking socket, driven by main queue callbacks.
 * start() opens the socket and watches it; onEvents() sees the connection made and sets up
 * OpenSSL; pump() then moves the handshake, the queued writes and one pending read, and watches
 * for whatever OpenSSL waits on. receive() and send() only store their request and schedule a
 * pump, so no handler runs inside them. The phase decides what may happen next, and it is checked
 * again after a completion or receive handler, which may have cancelled the connection.
 */
#include "platform/tls/openssl/openssl_tls_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>

namespace pelorin::platform {
namespace {

using base::MainQueue;

// A peer that drops the socket while we write must not kill the process.
void ignoreBrokenPipes() {
  // The signal's setting belongs to the whole process, so once is enough; a write to a dropped
  // socket then fails with EPIPE instead.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::string describeErrno(int error) {
  switch (error) {
    case ECONNREFUSED: return "connexion refusée";
    case ETIMEDOUT: return "délai de connexion dépassé";
    case EHOSTUNREACH: return "hôte injoignable";
    case ENETUNREACH: return "réseau injoignable";
    case ECONNRESET: return "connexion réinitialisée par le pair";
    case EPIPE: return "connexion rompue";
    case EADDRNOTAVAIL: return "adresse indisponible";
    default: return std::string("erreur système ") + std::to_string(error) + " (" + std::strerror(error) + ")";
  }
}

// The reason of the newest OpenSSL error, then the queue cleared.
std::string opensslReason() {
  // ERR_get_error() removes and returns the oldest entry first, so the loop has to reach 0 to find
  // the newest.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last == 0) return "erreur inconnue";
  const char* reason = ERR_reason_error_string(last);
  return reason ? reason : "erreur " + std::to_string(ERR_GET_REASON(last));
}

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class OpenSslTlsConnection final : public TlsConnection,
                                   public std::enable_shared_from_this<OpenSslTlsConnection> {
 public:
  OpenSslTlsConnection(MainQueue& queue, std::string host, int port, TlsOptions options)
      : queue_(queue), host_(std::move(host)), port_(port), options_(std::move(options)) {}

  // A program that quits right after its last words leaves them to the
  // system to deliver.
  ~OpenSslTlsConnection() override { shutDown(Unacknowledged::keep); }

  void setStateHandler(StateHandler handler) override { stateHandler_ = std::move(handler); }

  void start() override {
    // A connection starts only once: the phase never returns to idle, so another attempt needs a
    // new object.
    if (phase_ != Phase::idle) return;
    ignoreBrokenPipes();
    phase_ = Phase::connecting;
    report(State::preparing, {});
    std::string error;
    if (!openSocket(error)) {
      phase_ = Phase::closed;
      report(State::waiting, error);
      return;
    }
    // A non-blocking connect shows that it has finished by making the socket writable; onEvents()
    // then asks how it went.
    watch_ = queue_.watch(fd_, MainQueue::kWritable, weakHandler());
  }

  void receive(std::size_t maximum, ReceiveHandler handler) override {
    if (phase_ == Phase::cancelled) return;
    // A maximum of 0 becomes 1, so readOnce() never offers OpenSSL an empty buffer.
    receiveMaximum_ = maximum == 0 ? 1 : maximum;
    receiveHandler_ = std::move(handler);
    schedulePump();
  }

  void send(Bytes bytes, Completion completion) override {
    if (phase_ == Phase::cancelled) return;
    // Accepted before the handshake is done as well: pump() leaves the outbox alone until the
    // phase is open.
    outbox_.push_back({std::move(bytes), 0, false, std::move(completion)});
    schedulePump();
  }

  void sendEnd(Completion completion) override {
    if (phase_ == Phase::cancelled) return;
    if (phase_ != Phase::open) {
      // Nothing queued can reach a peer that has no session yet, and one
      // that never answers must not keep the socket: end here and now.
      shutDown();
      phase_ = Phase::closed;
      std::weak_ptr<OpenSslTlsConnection> weak = shared_from_this();
      // Posted, because a completion must not run inside sendEnd(); it stays silent if the
      // connection is released or cancelled first.
      queue_.post([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        if (self && self->phase_ != Phase::cancelled && completion) completion(std::nullopt);
      });
      return;
    }
    outbox_.push_back({{}, 0, true, std::move(completion)});
    schedulePump();
  }

  void cancel() override {
    if (phase_ == Phase::cancelled) return;
    shutDown(Unacknowledged::drop);
    // Final: state reports already posted test for this phase and are dropped.
    phase_ = Phase::cancelled;
  }

 private:
  enum class Phase { idle, connecting, handshaking, open, closed, cancelled };

  // One queued item. `offset` counts the bytes OpenSSL has taken so far; `end` marks the close of
  // our side, which carries no bytes and waits its turn behind earlier messages.
  struct Outgoing {
    Bytes bytes;
    std::size_t offset;
    bool end;
    Completion completion;
  };

  bool openSocket(std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // Discovery hands numeric addresses, which resolve without any lookup.
    int status = getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
      error = "adresse introuvable";
      return false;
    }
    fd_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error = describeErrno(errno);
      freeaddrinfo(found);
      return false;
    }
    if (options_.noDelay) {
      int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    int result = ::connect(fd_, found->ai_addr, found->ai_addrlen);
    // Saved at once, since freeaddrinfo() may change errno.
    int connectError = errno;
    freeaddrinfo(found);
    // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on and its
    // outcome comes through the watch.
    if (result != 0 && connectError != EINPROGRESS) {
      error = describeErrno(connectError);
      return false;
    }
    return true;
  }

  // The queue holds this handler, so the handler holds the connection weakly; a strong reference
  // would keep an abandoned connection alive through its own watch.
  MainQueue::IoHandler weakHandler() {
    std::weak_ptr<OpenSslTlsConnection> weak = shared_from_this();
    return [weak](unsigned events) {
      if (auto self = weak.lock()) self->onEvents(events);
    };
  }

  // Requests made in the same turn share one pump. The flag drops before pump() runs, so that a
  // send() or receive() made by a handler inside it can schedule the next one.
  void schedulePump() {
    if (pumpScheduled_) return;
    pumpScheduled_ = true;
    std::weak_ptr<OpenSslTlsConnection> weak = shared_from_this();
    queue_.post([weak] {
      if (auto self = weak.lock()) {
        self->pumpScheduled_ = false;
        self->pump();
      }
    });
  }

  void onEvents(unsigned events) {
    // A handler run from here may drop the last outside reference; this one keeps the object alive
    // until the function returns.
    auto keep = shared_from_this();
    if (phase_ == Phase::connecting) {
      int error = 0;
      socklen_t length = sizeof error;
      // SO_ERROR holds the outcome of the connect. With 0, the socket must also be writable to
      // count as connected; otherwise the attempt is still under way.
      if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      if (error == 0 && !(events & MainQueue::kWritable)) return;
      if (error != 0) {
        closeSocket();
        phase_ = Phase::closed;
        report(State::waiting, describeErrno(error));
        return;
      }
      if (!beginHandshake()) return;
    }
    pump();
  }

  bool beginHandshake() {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (ctx_) {
      SSL_CTX_set_min_proto_version(ctx_.get(), options_.minimumVersion);
      // A peer that closes TCP without a TLS close notice then reads as the end of the stream, not
      // as a protocol error.
      SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
      // Replaces OpenSSL's own evaluation of the chain. The raw `this` stays valid because the
      // handshake only runs from pump(), which holds a reference.
      SSL_CTX_set_cert_verify_callback(ctx_.get(), &OpenSslTlsConnection::verifyThunk, this);
      ssl_.reset(SSL_new(ctx_.get()));
    }
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
      fail("TLS indisponible (" + opensslReason() + ")");
      return false;
    }
    // With partial writes, SSL_write may take only some of the bytes and return their number,
    // which `offset` adds up. The second mode lets a retry come from another address.
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl_.get());
    phase_ = Phase::handshaking;
    return true;
  }

  static int verifyThunk(X509_STORE_CTX* store, void* argument) {
    auto* self = static_cast<OpenSslTlsConnection*>(argument);
    std::vector<Bytes> chain;
    auto add = [&chain](X509* certificate) {
      // The call without a buffer only measures the encoding. The second call writes it and moves
      // `cursor` forward, so the vector's own pointer is not used for that.
      int length = i2d_X509(certificate, nullptr);
      if (length <= 0) return;
      Bytes der(static_cast<std::size_t>(length));
      unsigned char* cursor = der.data();
      i2d_X509(certificate, &cursor);
      chain.push_back(std::move(der));
    };
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf) add(leaf);
    STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; sent && i < sk_X509_num(sent); ++i) {
      X509* certificate = sk_X509_value(sent, i);
      // The peer's list can contain the leaf again; it already stands first, so it is skipped.
      if (certificate != leaf) add(certificate);
    }
    // Without a verify function, every chain is refused.
    bool accepted = self->options_.verify && self->options_.verify(chain);
    // pump() reads this code back to tell a refused certificate from other handshake failures.
    if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return accepted ? 1 : 0;
  }

  // Moves the handshake, the writes and the pending read as far as they go,
  // then watches for what they wait on.
  void pump() {
    auto keep = shared_from_this();
    if (phase_ == Phase::handshaking) {
      // SSL_get_error() also looks at the thread's error queue, where an old entry would turn a
      // mere wait into a failure. The queue is therefore cleared before the handshake, write,
      // shutdown and read calls.
      ERR_clear_error();
      int result = SSL_do_handshake(ssl_.get());
      if (result == 1) {
        phase_ = Phase::open;
        report(State::ready, {});
        if (phase_ != Phase::open) return;
      } else {
        int code = SSL_get_error(ssl_.get(), result);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
          setWatch(code == SSL_ERROR_WANT_READ ? MainQueue::kReadable : MainQueue::kWritable);
          return;
        }
        std::string reason = code == SSL_ERROR_SYSCALL && errno != 0 ? describeErrno(errno) : opensslReason();
        long verify = SSL_get_verify_result(ssl_.get());
        if (verify == X509_V_ERR_APPLICATION_VERIFICATION) reason = "certificat refusé";
        fail("négociation TLS refusée (" + reason + ")");
        return;
      }
    }
    if (phase_ != Phase::open) return;
    // Writes and the read each add the events they wait on, and one watch serves both. TLS may
    // need to read in order to write, or the reverse, so either step can ask for either direction.
    unsigned wanted = 0;
    if (!flushWrites(wanted)) return;
    if (!readOnce(wanted)) return;
    setWatch(wanted);
  }

  // False when the connection went away meanwhile.
  bool flushWrites(unsigned& wanted) {
    // Takes the items in order until none is left or OpenSSL has to wait; the front item then
    // stays and resumes at the next pump. If SSL_write takes 4 of 10 bytes, `offset` becomes 4 and
    // the next call offers the remaining 6.
    while (!outbox_.empty() && phase_ == Phase::open) {
      Outgoing& next = outbox_.front();
      ERR_clear_error();
      if (next.end) {
        int result = SSL_shutdown(ssl_.get());
        // A result of 0 means our close notice is out and the peer's has not come, which is enough
        // here. Only a wait keeps the item queued; other outcomes go on to end the TCP side.
        if (result < 0) {
          int code = SSL_get_error(ssl_.get(), result);
          if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
            wanted |= code == SSL_ERROR_WANT_WRITE ? MainQueue::kWritable : MainQueue::kReadable;
            return true;
          }
        }
        ::shutdown(fd_, SHUT_WR);
        if (!complete(std::nullopt)) return false;
        continue;
      }
      // True at once for an empty message, which completes in its turn without reaching SSL_write.
      if (next.offset == next.bytes.size()) {
        if (!complete(std::nullopt)) return false;
        continue;
      }
      int result = SSL_write(ssl_.get(), next.bytes.data() + next.offset,
                             static_cast<int>(next.bytes.size() - next.offset));
      if (result > 0) {
        next.offset += static_cast<std::size_t>(result);
        continue;
      }
      int code = SSL_get_error(ssl_.get(), result);
      if (code == SSL_ERROR_WANT_WRITE || code == SSL_ERROR_WANT_READ) {
        wanted |= code == SSL_ERROR_WANT_WRITE ? MainQueue::kWritable : MainQueue::kReadable;
        return true;
      }
      std::string reason = code == SSL_ERROR_SYSCALL && errno != 0 ? describeErrno(errno) : opensslReason();
      if (!complete(reason)) return false;
    }
    return phase_ == Phase::open;
  }

  // Runs the front completion; false when that closed the connection.
  bool complete(std::optional<std::string> error) {
    // Moved out and popped before the call, because the completion may call cancel(), which clears
    // the outbox.
    Completion completion = std::move(outbox_.front().completion);
    outbox_.pop_front();
    if (completion) completion(std::move(error));
    return phase_ == Phase::open;
  }

  bool readOnce(unsigned& wanted) {
    // With no handler waiting, nothing is read or watched for: unread data stays in the socket,
    // and TCP in time slows the peer down.
    if (!receiveHandler_) return true;
    Bytes buffer(receiveMaximum_);
    ERR_clear_error();
    // Cleared so that 0 after the read means the system reported no error, which the end-of-stream
    // test below relies on.
    errno = 0;
    int result = SSL_read(ssl_.get(), buffer.data(), static_cast<int>(buffer.size()));
    if (result > 0) {
      buffer.resize(static_cast<std::size_t>(result));
      return deliver(std::move(buffer), false, std::nullopt);
    }
    int code = SSL_get_error(ssl_.get(), result);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      wanted |= code == SSL_ERROR_WANT_READ ? MainQueue::kReadable : MainQueue::kWritable;
      return true;
    }
    // The first case is the peer's TLS close notice, the second a connection that ended without
    // one; both reach the handler as the end of the stream.
    if (code == SSL_ERROR_ZERO_RETURN || (code == SSL_ERROR_SYSCALL && errno == 0)) {
      return deliver({}, true, std::nullopt);
    }
    std::string reason = code == SSL_ERROR_SYSCALL ? describeErrno(errno) : opensslReason();
    return deliver({}, false, reason);
  }

  bool deliver(Bytes bytes, bool complete, std::optional<std::string> error) {
    // The slot is emptied before the call so that the handler can ask for the next read from
    // inside; clearing it afterwards would erase that request.
    ReceiveHandler handler = std::move(receiveHandler_);
    receiveHandler_ = nullptr;
    handler(std::move(bytes), complete, std::move(error));
    return phase_ == Phase::open;
  }

  // Nothing wanted means no watch at all: a socket that hung up would
  // otherwise report itself ready forever.
  void setWatch(unsigned events) {
    if (events == 0) {
      if (watch_ != 0) queue_.unwatch(watch_);
      watch_ = 0;
    } else if (watch_ == 0) {
      watch_ = queue_.watch(fd_, events, weakHandler());
    } else {
      queue_.updateWatch(watch_, events);
    }
  }

  // Queued writes and the pending read are dropped without running their handlers; the state
  // handler alone hears of the failure.
  void fail(const std::string& error) {
    shutDown();
    phase_ = Phase::closed;
    report(State::failed, error);
  }

  void report(State state, const std::string& error) {
    std::weak_ptr<OpenSslTlsConnection> weak = shared_from_this();
    // Posted, so the state handler never runs inside start() or pump(). It is looked up on
    // delivery, so a handler set in the meantime gets the report.
    queue_.post([weak, state, error] {
      auto self = weak.lock();
      if (!self || self->phase_ == Phase::cancelled || !self->stateHandler_) return;
      // A copy, because the handler may replace stateHandler_ while it runs.
      StateHandler handler = self->stateHandler_;
      handler(state, error);
    });
  }

  // Bytes sent that the peer has not acknowledged yet (the end of the
  // stream counts as one).
  std::size_t unacknowledged() const {
    int bytes = 0;
    // When the count cannot be read, it is taken as 0 and the socket closes the ordinary way.
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
    return static_cast<std::size_t>(bytes);
  }

  // After a plain close the system goes on delivering what the peer has not
  // acknowledged, for minutes: a peer out of reach would read it when it
  // came back, long after its time. A reset drops it instead.
  enum class Unacknowledged { keep, drop };

  void closeSocket(Unacknowledged unacknowledgedBytes = Unacknowledged::keep) {
    // The watch goes first: once closed, the descriptor's number can be given to another file.
    if (watch_ != 0) queue_.unwatch(watch_);
    watch_ = 0;
    if (fd_ >= 0) {
      if (unacknowledgedBytes == Unacknowledged::drop && unacknowledged() > 0) {
        // Lingering on with a time of 0 seconds makes close() discard the unsent bytes and send a
        // reset.
        const linger drop{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
      }
      ::close(fd_);
    }
    fd_ = -1;
  }

  // Leaves the phase to the caller. It can run again, as the destructor does after cancel() or
  // fail(), since closeSocket() resets the watch and the descriptor.
  void shutDown(Unacknowledged unacknowledgedBytes = Unacknowledged::keep) {
    closeSocket(unacknowledgedBytes);
    ssl_.reset();
    ctx_.reset();
    receiveHandler_ = nullptr;
    outbox_.clear();
  }

  // Not owned: the queue must outlive the connection, whose destructor may still remove a watch.
  MainQueue& queue_;
  std::string host_;
  int port_;
  TlsOptions options_;
  StateHandler stateHandler_;
  Phase phase_ = Phase::idle;
  int fd_ = -1;
  MainQueue::WatchId watch_ = 0;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  ReceiveHandler receiveHandler_;
  std::size_t receiveMaximum_ = 1;
  std::deque<Outgoing> outbox_;
  bool pumpScheduled_ = false;
};

}  // namespace

std::shared_ptr<TlsConnection> openSslTlsConnection(base::MainQueue& queue, const std::string& host,
                                                    int port, TlsOptions options) {
  return std::make_shared<OpenSslTlsConnection>(queue, host, port, std::move(options));
}

}  // namespace pelorin::platform
