#pragma once
// The sender's side of the control-message exchange with the receiver
// application on "urn:x-cast:com.google.cast.webrtc": sends requests through
// the message port, matches each reply to its request by sequence number,
// and gives up on a request after kReplyTimeout. Lives on the task runner's
// thread; every callback runs there.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sender/native/streaming/alarm.h"
#include "sender/native/streaming/answer_messages.h"
#include "sender/native/streaming/error.h"
#include "sender/native/streaming/message_port.h"
#include "sender/native/streaming/offer_messages.h"
#include "sender/native/streaming/task_runner.h"

namespace pelo::streaming::cast {

inline constexpr char kCastWebrtcNamespace[] = "urn:x-cast:com.google.cast.webrtc";

struct SenderMessage {
  enum class Type { kUnknown, kOffer };

  Type type = Type::kUnknown;
  int sequence_number = 0;
  bool valid = false;
  Offer offer;  // for kOffer

  // The message's JSON text, or an error when it cannot be sent.
  ErrorOr<std::string> ToText() const;
};

class SenderSessionMessenger final : public MessagePort::Client {
 public:
  using ErrorCallback = std::function<void(const Error&)>;
  // Called exactly once per request: the parsed reply, or an error (the
  // time-out among them).
  using ReplyCallback = std::function<void(ErrorOr<ReceiverMessage>)>;

  static constexpr std::chrono::seconds kReplyTimeout{4};

  // Registers itself as the port's client; withdraws when destroyed.
  SenderSessionMessenger(MessagePort* port, std::string source_id, std::string receiver_id,
                         ErrorCallback error_callback, TaskRunner& task_runner);
  ~SenderSessionMessenger() override;
  SenderSessionMessenger(const SenderSessionMessenger&) = delete;
  SenderSessionMessenger& operator=(const SenderSessionMessenger&) = delete;

  // Posts `message` to the receiver and waits for a reply carrying the same
  // sequence number. An error means nothing was sent and `callback` is never
  // called.
  Error SendRequest(const SenderMessage& message, ReceiverMessage::Type reply_type,
                    ReplyCallback callback);

  // MessagePort::Client
  void OnMessage(const std::string& source_id, const std::string& message_namespace,
                 const std::string& message) override;
  void OnError(const Error& error) override;

  std::size_t pending_request_count() const { return pending_.size(); }

 private:
  struct Pending {
    ReceiverMessage::Type reply_type;
    ReplyCallback callback;
    std::unique_ptr<Alarm> timeout;
  };
  void OnTimeout(int sequence_number);
  // Removes the request before calling, so the callback may send again.
  void Reply(std::map<int, Pending>::iterator it, ErrorOr<ReceiverMessage> reply);

  MessagePort* const port_;
  const std::string source_id_;
  const std::string receiver_id_;
  const ErrorCallback error_callback_;
  TaskRunner& task_runner_;
  std::map<int, Pending> pending_;  // by sequence number
};

}  // namespace pelo::streaming::cast
