#pragma once
// One TLS client connection driven by the main queue: the stand-in for the
// connection object of the platform's network framework. Every handler and
// completion runs on the main queue, never from inside the call that set it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_queue.h"

namespace pelorin::platform {

struct TlsOptions {
  // Called during the handshake with the peer's certificate chain as sent,
  // leaf first, each in DER; false rejects the handshake. The chain is not
  // evaluated by the connection: this decides alone.
  std::function<bool(const std::vector<Bytes>& chain)> verify;
  // Lowest protocol version accepted (0x0303 is TLS 1.2).
  int minimumVersion = 0x0303;
  // Nagle's algorithm off.
  bool noDelay = true;
};

class TlsConnection {
 public:
  enum class State {
    preparing,  // resolving and connecting
    waiting,    // the TCP connection could not be made (refused, no route…)
    ready,      // handshake done
    failed,     // the handshake failed or was rejected
    cancelled,
  };
  // `error` describes waiting and failed (French, one line); empty otherwise.
  using StateHandler = std::function<void(State state, const std::string& error)>;
  // Bytes (possibly empty), end of stream, or an error description.
  using ReceiveHandler =
      std::function<void(Bytes bytes, bool complete, std::optional<std::string> error)>;
  using Completion = std::function<void(std::optional<std::string> error)>;

  // Destroying a connection closes it at once, like cancel(), except that
  // the system may still deliver what the peer has not acknowledged (the
  // last words of a program that quits).
  virtual ~TlsConnection() = default;

  // Null removes the handler.
  virtual void setStateHandler(StateHandler handler) = 0;
  virtual void start() = 0;
  // One read of 1 to `maximum` bytes once ready; one outstanding at a time.
  virtual void receive(std::size_t maximum, ReceiveHandler handler) = 0;
  // Sends the bytes as one message, after those queued before.
  virtual void send(Bytes bytes, Completion completion) = 0;
  // Ends our side of the stream once everything queued is sent.
  virtual void sendEnd(Completion completion) = 0;
  // Closes at once. Afterwards no handler or completion runs. Idempotent.
  // What the peer has not acknowledged by then is dropped with the
  // connection (a reset), never delivered later.
  virtual void cancel() = 0;
};

// Makes a connection to host (numeric address or name) and port; nothing
// happens before start().
using TlsConnector = std::function<std::shared_ptr<TlsConnection>(
    base::MainQueue& queue, const std::string& host, int port, TlsOptions options)>;

}  // namespace pelorin::platform
