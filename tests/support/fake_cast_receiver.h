#pragma once
// A Cast receiver for tests: a real TLS server on 127.0.0.1, run by its own
// thread, that answers device authentication, heartbeats and launches on a
// script, can send anything (valid messages, raw bytes, a closed stream),
// and records what it received.
//
//   TestDeviceIdentity tv(now);
//   FakeCastReceiver::Options options;
//   options.certificate = tv.tls.x509();
//   options.key = tv.tls.key().get();
//   options.authReply = [&tv](const Bytes& challenge) { return tv.answer(challenge); };
//   FakeCastReceiver fake(options);
//   fake.onLaunch("674A0243", {FakeCastReceiver::runningStatus("674A0243", "t-1", "s-1")});
//   channel.connect("127.0.0.1", fake.port());
#include <json/value.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "cast/cast_wire.h"

namespace pelorin::testing {

class FakeCastReceiver {
 public:
  using Message = CastWire::Message;

  static constexpr const char* kConnection = "urn:x-cast:com.google.cast.tp.connection";
  static constexpr const char* kHeartbeat = "urn:x-cast:com.google.cast.tp.heartbeat";
  static constexpr const char* kDeviceAuth = "urn:x-cast:com.google.cast.tp.deviceauth";
  static constexpr const char* kReceiver = "urn:x-cast:com.google.cast.receiver";
  static constexpr const char* kWebrtc = "urn:x-cast:com.google.cast.webrtc";
  static constexpr const char* kRemoting = "urn:x-cast:com.google.cast.remoting";

  struct Options {
    // What the server presents; both required unless tlsHandshake is false.
    // The receiver keeps its own references.
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    // Highest TLS version offered (e.g. TLS1_1_VERSION); 0: any.
    int maximumTlsVersion = 0;
    // False: the TCP connection is accepted but TLS is never answered.
    bool tlsHandshake = true;
    // Binary payload answering a device-auth challenge; nothing: no answer.
    std::function<std::optional<Bytes>(const Bytes& challenge)> authReply;
    // PONG to every PING from "sender-0".
    bool answerPings = true;
    // Nagle's algorithm off on the accepted connection, as on a TV: its
    // small answers go out at once instead of waiting for our ACK.
    bool noDelay = true;
    // Called on the receiver's thread for every message, after the built-in
    // answers; may call the send functions.
    std::function<void(const Message& message, FakeCastReceiver& receiver)> onMessage;
  };

  explicit FakeCastReceiver(Options options);
  ~FakeCastReceiver();
  FakeCastReceiver(const FakeCastReceiver&) = delete;
  FakeCastReceiver& operator=(const FakeCastReceiver&) = delete;

  int port() const;

  // Replies sent, in order, on the receiver namespace from "receiver-0" to
  // "sender-0" when a LAUNCH of `appId` arrives; a reply without "requestId"
  // and "launchRequestId" gets the LAUNCH's "requestId". Any thread.
  void onLaunch(const std::string& appId, std::vector<Json::Value> replies);

  // Reply bodies for onLaunch() and sendReceiver().
  static Json::Value launchError(std::optional<std::string> reason,
                                 std::optional<std::string> extendedError = std::nullopt);
  static Json::Value launchStatus(const std::string& status);
  // A RECEIVER_STATUS listing one running application.
  static Json::Value runningStatus(const std::string& appId, const std::string& transportId,
                                   const std::string& sessionId);

  // Sending, in call order, once the connection is up. Any thread.
  void send(const Message& message);
  void sendJson(const std::string& nameSpace, const Json::Value& body,
                const std::string& source = "receiver-0", const std::string& destination = "sender-0");
  // A receiver-namespace message from "receiver-0" to "sender-0".
  void sendReceiver(const Json::Value& body);
  void sendRaw(Bytes bytes);
  // Ends the TLS stream and the TCP connection after what was queued.
  void closeConnection();
  // Drops the TCP connection with a reset, after what was queued.
  void resetConnection();
  // PONGs from now on, or none (the sender's heartbeat then times out).
  void setAnswerPings(bool answer);
  // Unreachable: the live connection is reset, and every new one is reset as
  // soon as it is accepted, until the receiver is reachable again.
  void setReachable(bool reachable);

  // Observations. Any thread.
  std::vector<Message> received() const;
  std::vector<Message> received(const std::string& nameSpace) const;
  // The JSON bodies received on a namespace (text payloads only).
  std::vector<Json::Value> bodies(const std::string& nameSpace) const;
  int connections() const;
  // The connection is gone, closed by either side.
  bool disconnected() const;
  // Waits (real time) until `done` holds for what was received.
  bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForDisconnect(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorin::testing
