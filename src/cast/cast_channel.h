#pragma once
// One Cast v2 control connection to one receiver for one casting session
// attempt: TLS, device authentication, launch of the mirroring receiver
// application, its status and volume, the heartbeat, and the relay of the
// streaming negotiation. Everything runs on the main queue. The channel never
// reconnects: a failure closes it and reports once through onError.
#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_queue.h"
#include "cast/cast_auth.h"
#include "cast/cast_failure_disposition.h"
#include "cast/cast_wire.h"
#include "platform/tls/tls_connection.h"

namespace pelorin {

class CastChannel {
 public:
  using Environment = std::map<std::string, std::string>;

  // The TV's own volume as a receiver status reports it.
  struct ReceiverVolume {
    double level = 0;  // 0…1 by convention, not clamped on reception
    bool muted = false;
    std::string controlType;  // e.g. "attenuation"; empty when not reported

    bool operator==(const ReceiverVolume&) const = default;

    // {"level", "muted", "controlType"}, kept to put the volume back later.
    Json::Value json() const;
    // All three members with their types, or nothing.
    static std::optional<ReceiverVolume> fromJson(const Json::Value& value);
  };

  // What the channel runs on, chosen by whoever wires the session.
  struct Platform {
    base::MainQueue& queue;
    platform::TlsConnector connector;
    // Roots of device authentication, only for tests; nothing: the two
    // public Cast roots.
    std::optional<std::vector<Bytes>> trustRoots;
  };

  // The mirroring receiver applications, tried in this order.
  static const std::vector<std::string> receiverApps;

  // ORVANTA_RECEIVER (8 hexadecimal digits, any case) alone, else receiverApps.
  static std::vector<std::string> receivers(const Environment& environment);

  // `preferredApp`, when it is one of the receivers, is tried first.
  CastChannel(Platform platform, const Environment& environment,
              const std::optional<std::string>& preferredApp);
  // Cancels the connection and the timers; sends nothing.
  ~CastChannel();
  CastChannel(const CastChannel&) = delete;
  CastChannel& operator=(const CastChannel&) = delete;

  // Outcomes come through the callbacks. Ignored once connecting or closing.
  void connect(const std::string& host, int port);
  // Before connect: the channel connects and authenticates the TV, then
  // waits to launch anything on it until allowLaunch() (the user has yet to
  // agree to share the screen). Nothing is sent to the TV meanwhile but the
  // heartbeat.
  void holdLaunch();
  void allowLaunch();
  // Only to the launched application's transport, on the streaming
  // namespaces, once connected; anything else is dropped.
  void sendStreaming(const std::string& destination, const std::string& nameSpace,
                     const std::string& message);
  // Level first (clamped to 0…1), then mute; each given one is a SET_VOLUME.
  void setReceiverVolume(std::optional<double> level, std::optional<bool> muted);
  // With stopReceiver: STOP the application and close the virtual
  // connections first. Only the first call counts.
  void close(bool stopReceiver);

  const std::vector<std::string>& receivers() const { return receivers_; }
  // Index in receivers() of the application being launched.
  int attempt() const { return attempt_; }
  const std::optional<std::string>& transport() const { return transport_; }
  // Closed, by close() or after a failure.
  bool closing() const { return closing_; }

  // All called on the main queue; the owner may destroy the channel from
  // inside any of them.
  std::function<void(const std::string& transport)> onConnected;
  std::function<void()> onAuthorizationPending;
  std::function<void(const ReceiverVolume& volume)> onReceiverVolume;
  std::function<void(const std::string& source, const std::string& nameSpace,
                     const std::string& payload)>
      onMessage;
  std::function<void(const std::string& message, CastFailureDisposition disposition)> onError;
  // Called once the device passed authentication, with its identity
  // (CastAuth::deviceKeyOf), before anything is launched on it. A text
  // refuses the device: the channel fails with it and `end`.
  std::function<std::optional<std::string>(const std::string& deviceKey)> onDeviceAuthenticated;

 private:
  using Alive = std::weak_ptr<int>;

  void fail(const std::string& message, CastFailureDisposition disposition);
  // `message` for the user; `detail`, technical, only for the log.
  void fail(const std::string& message, const std::string& detail, CastFailureDisposition disposition);
  void sendJSON(const std::string& destination, const std::string& nameSpace,
                const Json::Value& object);
  void send(const CastWire::Message& message);
  void armTimeout(double seconds, const std::string& message);
  void startHeartbeat();
  void checkHeartbeat(base::TimePoint now);
  void receive();
  void consume(const Bytes& bytes, bool complete, const std::optional<std::string>& error);
  void connectionChanged(platform::TlsConnection::State state, const std::string& error);
  bool verifyPeer(const std::vector<Bytes>& chain);

  // Inbound dispatch; throws CastError for what ends the session.
  void received(const CastWire::Message& message);
  void receivedAuthReply(const CastWire::Message& message);
  void receivedReceiverMessage(const std::string& type, const Json::Value& body);
  void receivedLaunchError(const Json::Value& body);
  void receivedStatus(const Json::Value& body);
  void launch();
  void armLaunchTimeout(double seconds);
  void launchTimedOut();
  void cancelTimeout();

  Platform platform_;
  std::vector<std::string> receivers_;
  int attempt_ = 0;
  std::shared_ptr<platform::TlsConnection> connection_;
  std::optional<Bytes> tlsCertificate_;
  std::optional<CastAuth> auth_;
  bool authenticated_ = false;
  bool launchHeld_ = false;
  bool launchDue_ = false;  // authenticated while held
  bool closing_ = false;
  std::optional<std::string> transport_;
  std::optional<std::string> session_;
  CastWire::Decoder decoder_;
  base::MainQueue::TimerId timeout_ = 0;
  base::MainQueue::TimerId heartbeat_ = 0;
  base::TimePoint lastPong_;
  std::int64_t requestID_ = 1;
  std::int64_t launchID_ = 0;
  // Handlers held by the connection and the queue check this before touching
  // the channel, which may be gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace pelorin
