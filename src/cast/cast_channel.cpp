/*
 * Runs one sender session with a Chromecast: TLS connection, device authentication, launch of a
 * receiver app, then relay of its streaming messages and volume. Incoming bytes go from receive
 * through consume to received, which dispatches on the namespace; handlers throw CastError to end
 * the session, and consume turns that into fail. A single timer, timeout_, guards whichever stage
 * is under way, while the heartbeat watches the link beside it. Callbacks may close or destroy the
 * channel, so code that continues after one checks a weak handle on life_ and then closing_. Once
 * closed, a channel cannot connect again.
 */
#include "cast/cast_channel.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <utility>

#include "base/json_text.h"
#include "base/log.h"
#include "base/localized.h"

namespace pelorin {
namespace {

using State = platform::TlsConnection::State;

constexpr const char* kSenderId = "sender-0";
constexpr const char* kPlatformId = "receiver-0";
// Accepted as a destination on incoming messages, beside kSenderId.
constexpr const char* kBroadcastId = "*";
constexpr const char* kConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
constexpr const char* kHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
constexpr const char* kAuthNamespace = "urn:x-cast:com.google.cast.tp.deviceauth";
constexpr const char* kReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
constexpr const char* kWebrtcNamespace = "urn:x-cast:com.google.cast.webrtc";
constexpr const char* kRemotingNamespace = "urn:x-cast:com.google.cast.remoting";
constexpr const char* kUserAgent = "Pelorin/macOS";

// The connection, authentication and launch limits share one timer: arming the next stage replaces
// the limit of the one before.
constexpr double kConnectSeconds = 10;
constexpr double kAuthSeconds = 8;
constexpr double kLaunchSeconds = 25;
constexpr double kUserDecisionSeconds = 120;
constexpr double kHeartbeatSeconds = 5;
constexpr double kHeartbeatDeadSeconds = 12;
constexpr double kCancelGraceSeconds = 0.5;

// What the user reads when the TV sends what we cannot use; the detail goes
// to the log.
std::string unreadableText() { return L("La Chromecast a envoyé des données illisibles. Redémarre-la, puis réessaie."); }

CastError unreadable(const std::string& detail) {
  base::log("Orvanta: canal Cast : " + base::sanitizedForLog(detail, 300));
  return CastError(unreadableText());
}

bool isStreamingNamespace(const std::string& nameSpace) {
  return nameSpace == kWebrtcNamespace || nameSpace == kRemotingNamespace;
}

// Upper case is enough, because receivers converts the text before testing it.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Only NaN and infinities cannot be written as JSON numbers.
bool representable(const Json::Value& value) {
  if (value.isDouble() && !std::isfinite(value.asDouble())) return false;
  // The search goes through every level because the number may sit deep inside, as the level
  // within the "volume" object of SET_VOLUME does.
  if (value.isObject() || value.isArray()) {
    for (const auto& member : value) {
      if (!representable(member)) return false;
    }
  }
  return true;
}

std::string compact(const Json::Value& object) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, object);
}

// Objects and arrays only at the top, nothing after the value; repeated
// members are tolerated (the last one counts).
Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["strictRoot"] = true;
  builder["failIfExtra"] = true;
  builder["allowComments"] = false;
  builder["allowSpecialFloats"] = false;
  builder["rejectDupKeys"] = false;
  Json::Value value;
  // The CastError leaves through received and is caught in consume, so unreadable JSON ends the
  // session.
  if (!base::parseJson(builder, text, value)) throw unreadable("les données reçues ne sont pas du JSON valide");
  return value;
}

std::optional<std::string> stringMember(const Json::Value& object, const char* name) {
  // A missing member reads as null and gives nothing, like one of the wrong type. The value itself
  // must be an object or null, since jsoncpp refuses a lookup by name on other kinds; callers sort
  // those out first.
  const Json::Value& member = object[name];
  if (!member.isString()) return std::nullopt;
  return member.asString();
}

// "requestId" when it is an integer, else "launchRequestId" when it is one.
std::optional<std::int64_t> launchRequestId(const Json::Value& body) {
  for (const char* name : {"requestId", "launchRequestId"}) {
    const Json::Value& member = body[name];
    if (member.isInt64() && !member.isBool()) return member.asInt64();
  }
  return std::nullopt;
}

Json::Value connectMessage() {
  Json::Value message(Json::objectValue);
  message["type"] = "CONNECT";
  message["origin"] = Json::Value(Json::objectValue);
  message["userAgent"] = kUserAgent;
  message["connType"] = 0;
  return message;
}

Json::Value typed(const char* type) {
  Json::Value message(Json::objectValue);
  message["type"] = type;
  return message;
}

}  // namespace

// Launch candidates in order of preference. attempt_ is the index of the current one and moves
// forward when a launch is refused or gets no answer.
const std::vector<std::string> CastChannel::receiverApps = {"674A0243", "0F5096E8"};

Json::Value CastChannel::ReceiverVolume::json() const {
  Json::Value value(Json::objectValue);
  value["level"] = level;
  value["muted"] = muted;
  value["controlType"] = controlType;
  return value;
}

std::optional<CastChannel::ReceiverVolume> CastChannel::ReceiverVolume::fromJson(
    const Json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  const Json::Value& level = value["level"];
  const Json::Value& muted = value["muted"];
  const Json::Value& controlType = value["controlType"];
  // All three members are required here, whereas receivedStatus accepts a report that has only a
  // numeric level.
  if (!level.isNumeric() || !muted.isBool() || !controlType.isString()) return std::nullopt;
  return ReceiverVolume{level.asDouble(), muted.asBool(), controlType.asString()};
}

// Lets the environment replace the whole candidate list with one app, which leaves no second one
// to fall back on. The value "ab12cd34" gives {"AB12CD34"}; one that is not eight hexadecimal
// digits is ignored and the default list is used.
std::vector<std::string> CastChannel::receivers(const Environment& environment) {
  auto found = environment.find("ORVANTA_RECEIVER");
  if (found != environment.end()) {
    std::string id = found->second;
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (id.size() == 8 && std::all_of(id.begin(), id.end(), isHexDigit)) return {id};
  }
  return receiverApps;
}

// lastPong_ reads the member platform_, because the parameter has already been moved from;
// platform_ must therefore stay declared before it in the class.
CastChannel::CastChannel(Platform platform, const Environment& environment,
                         const std::optional<std::string>& preferredApp)
    : platform_(std::move(platform)),
      receivers_(receivers(environment)),
      lastPong_(platform_.queue.now()) {
  if (preferredApp) {
    auto found = std::find(receivers_.begin(), receivers_.end(), *preferredApp);
    if (found != receivers_.end() && found != receivers_.begin()) {
      // Moves the preferred app to the front and keeps the others in order: A, B, C with C
      // preferred becomes C, A, B. An app that is not in the list changes nothing.
      std::rotate(receivers_.begin(), found, found + 1);
    }
  }
}

// Unlike close, this sends no farewell and leaves no grace period. The state handler goes first,
// so that cancelling cannot call back into an object being destroyed.
CastChannel::~CastChannel() {
  if (connection_) {
    connection_->setStateHandler(nullptr);
    connection_->cancel();
  }
  cancelTimeout();
  if (heartbeat_ != 0) platform_.queue.cancel(heartbeat_);
}

// Reports the first failure only, because close sets closing_ and later calls return at once. The
// channel is already shut when the owner hears of it.
void CastChannel::fail(const std::string& message, CastFailureDisposition disposition) {
  if (closing_) return;
  close(false);
  // The callback runs from a local copy, since it may destroy this channel and onError with it.
  if (auto callback = onError) callback(message, disposition);
}

void CastChannel::fail(const std::string& message, const std::string& detail, CastFailureDisposition disposition) {
  // Tested here as well as in the other overload, so that failures after the first are not logged
  // either.
  if (closing_) return;
  base::log("Orvanta: canal Cast : " + base::sanitizedForLog(detail, 300));
  fail(message, disposition);
}

void CastChannel::connect(const std::string& host, int port) {
  // Works once per channel: a second call, or one after close, does nothing.
  if (connection_ || closing_) return;
  if (host.empty() || port < 1 || port > 65535) {
    fail(L("Adresse Chromecast invalide"), CastFailureDisposition::end);
    return;
  }
  try {
    if (platform_.trustRoots) {
      auth_.emplace(*platform_.trustRoots, [] { return static_cast<std::int64_t>(std::time(nullptr)); });
    } else {
      auth_.emplace();
    }
  } catch (const CastError& error) {
    fail(error.message, CastFailureDisposition::end);
    return;
  }
  platform::TlsOptions options;
  options.minimumVersion = 0x0303;
  options.noDelay = true;
  // Callbacks handed to the connection or the queue can outlive the channel. They hold this weak
  // handle and must test it before touching any member.
  Alive alive = life_;
  options.verify = [this, alive](const std::vector<Bytes>& chain) {
    return !alive.expired() && verifyPeer(chain);
  };
  connection_ = platform_.connector(platform_.queue, host, port, std::move(options));
  // The handler and the time limit are both in place before start, so the first state change is
  // neither missed nor left without a limit.
  connection_->setStateHandler([this, alive](State state, const std::string& error) {
    if (!alive.expired()) connectionChanged(state, error);
  });
  armTimeout(kConnectSeconds, L("Connexion à la Chromecast trop longue"));
  connection_->start();
}

// The chain itself proves nothing here: device authentication checks the
// device's own chain and binds its signature to this leaf.
bool CastChannel::verifyPeer(const std::vector<Bytes>& chain) {
  if (closing_ || chain.empty()) return false;
  // The leaf comes first in the chain. It is kept for receivedAuthReply, which cannot check the
  // device's signature without it.
  tlsCertificate_ = chain.front();
  return true;
}

void CastChannel::connectionChanged(State state, const std::string& error) {
  if (closing_) return;
  switch (state) {
    // Waiting counts as a failure straight away instead of being left to the connection timer; the
    // caller is told it may retry.
    case State::waiting:
      fail(L("Chromecast inaccessible. Vérifie qu’elle est allumée et sur le même réseau, puis réessaie."),
           "Chromecast inaccessible : " + error, CastFailureDisposition::retry);
      return;
    case State::failed:
      fail(L("Connexion à la Chromecast impossible. Redémarre-la, puis réessaie."),
           "Connexion à la Chromecast impossible : " + error, CastFailureDisposition::retry);
      return;
    case State::ready: {
      Alive alive = life_;
      // Reading starts before the first message goes out, so an answer finds a receiver already in
      // place.
      receive();
      sendJSON(kPlatformId, kConnectionNamespace, connectMessage());
      // A failed send can reach onError, where the owner may destroy the channel; members are safe
      // to use again only after this test.
      if (alive.expired() || closing_) return;
      if (auth_) {
        send(CastWire::Message{kSenderId, kPlatformId, kAuthNamespace, std::nullopt, auth_->challenge()});
        if (alive.expired() || closing_) return;
      }
      // Replaces the connection limit. From here the receiver has eight seconds to prove its
      // identity.
      armTimeout(kAuthSeconds, L("La Chromecast ne répond pas à l’authentification"));
      startHeartbeat();
      return;
    }
    default:
      return;
  }
}

void CastChannel::sendJSON(const std::string& destination, const std::string& nameSpace,
                           const Json::Value& object) {
  if (!representable(object)) {
    fail(L("Un message n’a pas pu être envoyé à la Chromecast. Réessaie."), "nombre non représentable en JSON",
         CastFailureDisposition::end);
    return;
  }
  // Text and binary payloads exclude each other in the messages built here: JSON leaves binary
  // empty, and the authentication challenge leaves text empty.
  send(CastWire::Message{kSenderId, destination, nameSpace, compact(object), std::nullopt});
}

void CastChannel::send(const CastWire::Message& message) {
  // Tests the connection and not closing_, because close sends its STOP and CLOSE messages after
  // setting that flag.
  if (!connection_) return;
  Bytes frame;
  try {
    frame = CastWire::framed(message);
  } catch (const CastError& error) {
    fail(L("Un message n’a pas pu être envoyé à la Chromecast. Réessaie."), error.message,
         CastFailureDisposition::end);
    return;
  }
  Alive alive = life_;
  connection_->send(std::move(frame), [this, alive](std::optional<std::string> error) {
    // Errors that arrive once closing has begun are expected and dropped.
    if (error && !alive.expired() && !closing_) {
      fail(L("La connexion à la Chromecast a été interrompue. Réessaie."), *error, CastFailureDisposition::retry);
    }
  });
}

void CastChannel::cancelTimeout() {
  // An id of 0 means no timer is pending, which holds for heartbeat_ too.
  if (timeout_ != 0) platform_.queue.cancel(timeout_);
  timeout_ = 0;
}

void CastChannel::armTimeout(double seconds, const std::string& message) {
  if (closing_) return;
  cancelTimeout();
  Alive alive = life_;
  timeout_ = platform_.queue.postAfter(base::fromSeconds(seconds), [this, alive, message] {
    if (alive.expired()) return;
    // The task has already run, so its id is cleared before fail; otherwise close would try to
    // cancel a finished task.
    timeout_ = 0;
    fail(message, CastFailureDisposition::retry);
  });
}

void CastChannel::startHeartbeat() {
  if (closing_) return;
  // The count restarts now, so the time spent connecting is not taken for silence.
  lastPong_ = platform_.queue.now();
  if (heartbeat_ != 0) platform_.queue.cancel(heartbeat_);
  Alive alive = life_;
  heartbeat_ = platform_.queue.repeating(base::fromSeconds(kHeartbeatSeconds), [this, alive] {
    if (!alive.expired()) checkHeartbeat(platform_.queue.now());
  });
}

void CastChannel::checkHeartbeat(base::TimePoint now) {
  if (closing_) return;
  // Checks come every 5 seconds and the limit is 12. If no PONG ever arrives, the checks at 5 and
  // 10 seconds send a PING and the one at 15 fails the session.
  if (base::seconds(now - lastPong_) >= kHeartbeatDeadSeconds) {
    fail(L("La Chromecast ne répond plus"), CastFailureDisposition::retry);
    return;
  }
  sendJSON(kPlatformId, kHeartbeatNamespace, typed("PING"));
}

// Each call asks for one read, and the completion asks for the next after its bytes have been
// handled. The chain stops once the channel is closed or destroyed.
void CastChannel::receive() {
  if (!connection_) return;
  Alive alive = life_;
  connection_->receive(CastWire::kMaxRecord,
                       [this, alive](Bytes bytes, bool complete, std::optional<std::string> error) {
                         if (alive.expired()) return;
                         consume(bytes, complete, error);
                         if (!alive.expired() && !closing_ && connection_) receive();
                       });
}

void CastChannel::consume(const Bytes& bytes, bool complete, const std::optional<std::string>& error) {
  if (closing_) return;
  // Bytes are handled before error and complete, because the last read may bring both data and the
  // end of the stream. A message in it, such as a CLOSE with its own text, is thus reported ahead
  // of the general one.
  if (!bytes.empty()) {
    std::vector<CastWire::Message> messages;
    try {
      // One read may hold several messages or only part of one, so the decoder may return any
      // number, including none.
      messages = decoder_.append(bytes);
    } catch (const CastError& decodeError) {
      fail(unreadableText(), decodeError.message, CastFailureDisposition::end);
      return;
    }
    Alive alive = life_;
    for (const auto& message : messages) {
      // Handling one message can close or destroy the channel, and the rest of the batch must then
      // be dropped. The list is a local variable and outlives the channel.
      if (alive.expired() || closing_) return;
      try {
        received(message);
      } catch (const CastError& refusal) {
        // Refusals thrown by handlers end the session for good, whereas network errors below allow
        // a retry.
        if (!alive.expired()) fail(refusal.message, CastFailureDisposition::end);
        return;
      }
    }
    if (alive.expired()) return;
  }
  if (closing_) return;
  if (error) {
    fail(L("La connexion à la Chromecast a été interrompue. Réessaie."), *error, CastFailureDisposition::retry);
  } else if (complete) {
    fail(L("La Chromecast a fermé la connexion"), CastFailureDisposition::retry);
  }
}

void CastChannel::close(bool stopReceiver) {
  if (closing_) return;
  // Set before anything is sent, so that a send that fails during the farewell finds fail already
  // disabled and cannot start a second close.
  closing_ = true;
  cancelTimeout();
  if (heartbeat_ != 0) platform_.queue.cancel(heartbeat_);
  heartbeat_ = 0;
  if (stopReceiver) {
    // The app is stopped first, then its virtual connection is closed, then the one to the
    // platform, which has to stay open to carry the STOP.
    if (session_) {
      Json::Value stop = typed("STOP");
      stop["sessionId"] = *session_;
      stop["requestId"] = Json::Int64(requestID_++);
      sendJSON(kPlatformId, kReceiverNamespace, stop);
    }
    if (transport_) sendJSON(*transport_, kConnectionNamespace, typed("CLOSE"));
    sendJSON(kPlatformId, kConnectionNamespace, typed("CLOSE"));
  }
  auth_.reset();
  tlsCertificate_.reset();
  if (connection_) {
    // The connection moves to a local pointer, so later sends find none. The delayed task shares
    // ownership and does not depend on life_, so the cancel still happens if the channel is
    // destroyed meanwhile.
    std::shared_ptr<platform::TlsConnection> detached = std::move(connection_);
    connection_.reset();
    detached->setStateHandler(nullptr);
    detached->sendEnd(nullptr);
    // The TV gets its grace to take what was queued above; cancelling then
    // drops what it has not taken, so nothing of this session can reach it
    // later, in the middle of the next one.
    platform_.queue.postAfter(base::fromSeconds(kCancelGraceSeconds), [detached] { detached->cancel(); });
  }
}

void CastChannel::sendStreaming(const std::string& destination, const std::string& nameSpace,
                                const std::string& message) {
  // Messages for anything but the current app's transport are dropped without an error, as are
  // those sent before it has started.
  if (closing_ || !authenticated_ || !transport_ || destination != *transport_ ||
      !isStreamingNamespace(nameSpace)) {
    return;
  }
  send(CastWire::Message{kSenderId, destination, nameSpace, message, std::nullopt});
}

void CastChannel::setReceiverVolume(std::optional<double> level, std::optional<bool> muted) {
  if (closing_ || !authenticated_) return;
  Alive alive = life_;
  if (level) {
    // Keeps the level within 0 to 1: 1.4 is sent as 1 and -0.2 as 0.
    double clamped = *level <= 0 ? 0 : (*level > 1 ? 1 : *level);
    Json::Value message = typed("SET_VOLUME");
    message["volume"]["level"] = clamped;
    message["requestId"] = Json::Int64(requestID_++);
    sendJSON(kPlatformId, kReceiverNamespace, message);
  }
  // Level and mute travel as separate requests with their own ids. The first send may have ended
  // the channel, hence the test before the second.
  if (muted && !alive.expired() && !closing_) {
    Json::Value message = typed("SET_VOLUME");
    message["volume"]["muted"] = *muted;
    message["requestId"] = Json::Int64(requestID_++);
    sendJSON(kPlatformId, kReceiverNamespace, message);
  }
}

// Inbound dispatch.

void CastChannel::received(const CastWire::Message& message) {
  if (message.destination != kSenderId && message.destination != kBroadcastId) return;
  // Handled ahead of the text test, because the authentication reply is binary and would be
  // dropped there.
  if (message.nameSpace == kAuthNamespace) {
    receivedAuthReply(message);
    return;
  }
  if (!message.text) return;
  Json::Value body = parse(*message.text);
  // parse lets only objects and arrays through, so after this line the body is an object and
  // members can be read by name.
  if (body.isArray()) return;
  std::optional<std::string> type = stringMember(body, "type");

  if (message.nameSpace == kHeartbeatNamespace) {
    if (message.source != kPlatformId || !type) return;
    // Heartbeats are answered from the start, before authentication has finished.
    if (*type == "PING") {
      sendJSON(message.source, kHeartbeatNamespace, typed("PONG"));
    } else if (*type == "PONG") {
      lastPong_ = platform_.queue.now();
    }
  } else if (message.nameSpace == kConnectionNamespace) {
    // Comparing with an empty optional is false, so a CLOSE from another source is ignored while
    // no app is running.
    if (type == "CLOSE" && (message.source == kPlatformId || message.source == transport_)) {
      throw CastError(L("La Chromecast a arrêté la session"));
    }
  } else if (message.nameSpace == kReceiverNamespace) {
    if (!authenticated_ || message.source != kPlatformId || !type) return;
    receivedReceiverMessage(*type, body);
  } else if (isStreamingNamespace(message.nameSpace)) {
    // The original text is passed on, not the parsed body; parsing has only made sure that it is a
    // JSON object.
    if (authenticated_ && transport_ && message.source == *transport_ && onMessage) {
      onMessage(message.source, message.nameSpace, *message.text);
    }
  }
}

void CastChannel::receivedAuthReply(const CastWire::Message& message) {
  // A second reply after success, or one from another source, is ignored rather than treated as a
  // failure.
  if (authenticated_ || message.source != kPlatformId) return;
  // What went wrong in the proof stays in the log; the user reads the one
  // sentence that says the device could not be proven.
  auto unproven = [](const std::string& detail) {
    base::log("Orvanta: authentification Cast : " + base::sanitizedForLog(detail, 300));
    return CastError(L("Impossible de vérifier l’identité de cette Chromecast"));
  };
  if (!message.binary || !tlsCertificate_ || !auth_) throw unproven("Authentification Cast invalide");
  std::string deviceKey;
  bool legacy = false;
  try {
    legacy = auth_->verify(*message.binary, *tlsCertificate_, &deviceKey);
  } catch (const CastError& error) {
    // The refusal is recognised by its text, so this string must stay identical to the one thrown
    // in CastAuth::verify.
    if (error.message == L("La TV a refusé l’authentification")) throw;
    throw unproven(error.message);
  }
  if (legacy) {
    base::log(
        "Orvanta: appareil ancien authentifié en mode compatibilité (SHA-1 ou sans nonce, "
        "certificat d’avant 2018)");
  }
  // The challenge has served its purpose; dropping it means its nonce is not used again.
  auth_.reset();
  if (onDeviceAuthenticated) {
    Alive alive = life_;
    // Called through a copy, since the owner may destroy the channel inside it. A returned text is
    // a refusal, which ends the session before authenticated_ is set and so before any launch.
    auto check = onDeviceAuthenticated;
    std::optional<std::string> refusal = check(deviceKey);
    if (alive.expired() || closing_) return;
    if (refusal) {
      fail(*refusal, CastFailureDisposition::end);
      return;
    }
  }
  authenticated_ = true;
  if (launchHeld_) {
    // The wait is the user's: no timer runs until the launch.
    cancelTimeout();
    // Remembers that authentication is done and only the launch is missing, which allowLaunch then
    // sends.
    launchDue_ = true;
    return;
  }
  launch();
}

void CastChannel::holdLaunch() {
  // Has no effect after authentication, when the launch is already sent or already held.
  if (!authenticated_) launchHeld_ = true;
}

void CastChannel::allowLaunch() {
  launchHeld_ = false;
  // The exchange clears the flag, so a held launch is sent once even if this is called again.
  // Called before authentication it merely lifts the hold, and receivedAuthReply launches by
  // itself.
  if (!std::exchange(launchDue_, false) || closing_) return;
  launch();
}

void CastChannel::receivedReceiverMessage(const std::string& type, const Json::Value& body) {
  if (type == "LAUNCH_STATUS") {
    // An answer with another request id, such as a late one to the previous app's launch, must not
    // change the timer of the current attempt.
    if (transport_ || launchRequestId(body) != launchID_) return;
    std::optional<std::string> status = stringMember(body, "status");
    if (status == "USER_PENDING_AUTHORIZATION") {
      // While the user is asked on the TV the limit grows from 25 to 120 seconds; once they
      // accept, the app gets a new 25 seconds to start.
      armLaunchTimeout(kUserDecisionSeconds);
      if (onAuthorizationPending) onAuthorizationPending();
    } else if (status == "USER_ALLOWED") {
      armLaunchTimeout(kLaunchSeconds);
    }
  } else if (type == "LAUNCH_ERROR" || type == "INVALID_REQUEST") {
    if (launchRequestId(body) != launchID_) return;
    receivedLaunchError(body);
  } else if (type == "RECEIVER_STATUS") {
    receivedStatus(body);
  }
}

void CastChannel::receivedLaunchError(const Json::Value& body) {
  std::optional<std::string> extendedError = stringMember(body, "extendedError");
  // A refusal by the user ends the session here: trying the next app would only ask them again.
  if (extendedError == "USER_NOT_ALLOWED" || extendedError == "USER_NOTIFICATIONS_DISABLED") {
    throw CastError(L("La diffusion a été refusée sur la TV"));
  }
  std::optional<std::string> reason = stringMember(body, "reason");
  if (reason) reason = base::sanitizedForLog(*reason);
  // With two candidates and attempt_ at 0, 0 + 1 < 2 holds and the second is tried; at 1 the test
  // fails and the error is reported. No other app is tried once one is running.
  if (!transport_ && attempt_ + 1 < static_cast<int>(receivers_.size())) {
    base::log("Orvanta: récepteur " + receivers_[attempt_] + " refusé (" + reason.value_or("?") +
              "), essai de " + receivers_[attempt_ + 1]);
    ++attempt_;
    launch();
    return;
  }
  base::log("Orvanta: recopie refusée par la TV (" + reason.value_or("sans raison") + ")");
  if (reason == "NOT_ALLOWED") throw CastError(L("La Chromecast n’autorise pas la recopie depuis cet ordinateur."));
  throw CastError(L("La Chromecast refuse la recopie. Redémarre-la, puis réessaie."));
}

void CastChannel::receivedStatus(const Json::Value& body) {
  const Json::Value& status = body["status"];
  if (!status.isObject()) return;

  const Json::Value& volume = status["volume"];
  // Volume is handled before the applications, so it is reported even while no app is running. A
  // missing mute flag counts as not muted.
  if (volume.isObject() && volume["level"].isNumeric() && onReceiverVolume) {
    ReceiverVolume reported;
    reported.level = volume["level"].asDouble();
    reported.muted = volume["muted"].isBool() && volume["muted"].asBool();
    if (volume["controlType"].isString()) reported.controlType = volume["controlType"].asString();
    Alive alive = life_;
    onReceiverVolume(reported);
    if (alive.expired() || closing_) return;
  }

  const Json::Value& applications = status["applications"];
  if (!applications.isNull()) {
    bool listOfObjects = applications.isArray() &&
                         std::all_of(applications.begin(), applications.end(),
                                     [](const Json::Value& entry) { return entry.isObject(); });
    if (!listOfObjects) throw unreadable("État Chromecast invalide");
  }
  // attempt_ no longer changes once transport_ is set, so this remains the id of the running app.
  const std::string& appId = receivers_[attempt_];

  if (!transport_) {
    for (const auto& application : applications) {
      if (stringMember(application, "appId") != appId) continue;
      auto transportId = stringMember(application, "transportId");
      auto sessionId = stringMember(application, "sessionId");
      // The app is listed but has no usable ids yet. The launch timer keeps running, and a later
      // status may complete them.
      if (!transportId || transportId->empty() || !sessionId || sessionId->empty()) return;
      transport_ = *transportId;
      session_ = *sessionId;
      // The launch has succeeded, so its timer must not fire and move on to the next app.
      cancelTimeout();
      Alive alive = life_;
      // The app needs its own virtual connection, opened before onConnected so that the owner can
      // send streaming messages from inside that callback.
      sendJSON(*transport_, kConnectionNamespace, connectMessage());
      if (alive.expired() || closing_) return;
      if (onConnected) onConnected(*transport_);
      return;
    }
    return;
  }

  // All three ids must match, so the same app restarted under a new session counts as stopped. So
  // does a status without any applications, since nothing in it can match.
  bool stillThere = std::any_of(applications.begin(), applications.end(), [&](const Json::Value& entry) {
    return stringMember(entry, "appId") == appId && stringMember(entry, "transportId") == transport_ &&
           stringMember(entry, "sessionId") == session_;
  });
  if (!stillThere) throw CastError(L("La recopie a été arrêtée sur la TV"));
}

void CastChannel::launch() {
  std::int64_t id = requestID_++;
  // Each launch takes a new id, stored before sending, so that answers to an earlier attempt no
  // longer match.
  launchID_ = id;
  Json::Value message = typed("LAUNCH");
  message["appId"] = receivers_[attempt_];
  message["requestId"] = Json::Int64(id);
  Alive alive = life_;
  sendJSON(kPlatformId, kReceiverNamespace, message);
  if (alive.expired() || closing_) return;
  armLaunchTimeout(kLaunchSeconds);
}

// Uses the same timer as armTimeout, but running out leads to the next candidate instead of an
// immediate failure.
void CastChannel::armLaunchTimeout(double seconds) {
  if (closing_) return;
  cancelTimeout();
  Alive alive = life_;
  timeout_ = platform_.queue.postAfter(base::fromSeconds(seconds), [this, alive] {
    if (alive.expired()) return;
    timeout_ = 0;
    launchTimedOut();
  });
}

void CastChannel::launchTimedOut() {
  if (closing_ || transport_) return;
  // With two candidates that both stay silent, the second starts after 25 seconds and the session
  // fails after 50.
  if (attempt_ + 1 >= static_cast<int>(receivers_.size())) {
    fail(L("La Chromecast n’a pas démarré la recopie"), CastFailureDisposition::retry);
    return;
  }
  base::log("Orvanta: récepteur " + receivers_[attempt_] + " sans réponse, essai de " +
            receivers_[attempt_ + 1]);
  ++attempt_;
  launch();
}

}  // namespace pelorin
