/*
 * Sends OFFER requests as JSON through a message port and hands each reply to the callback that
 * waits for it. SendRequest serializes the message, files the callback and a running alarm in
 * pending_ under the sequence number, and only then posts. An answered request leaves through
 * OnMessage and an unanswered one through OnTimeout; both end in Reply, which removes the entry
 * and runs the callback. The port must outlive this object, because the destructor still calls
 * into it.
 */
#include "sender/native/streaming/session_messenger.h"

#include <json/reader.h>
#include <json/writer.h>

#include "base/json_text.h"
#include "sender/native/streaming/logging.h"

namespace pelo::streaming::cast {
namespace {

// Text after the JSON value makes the parse fail, while repeated keys are tolerated. Valid JSON
// that is not an object, such as [1], also gives nullopt.
std::optional<Json::Value> ParseObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  builder["rejectDupKeys"] = false;
  Json::Value value;
  if (!pelorin::base::parseJson(builder, text, value) || !value.isObject()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

ErrorOr<std::string> SenderMessage::ToText() const {
  if (!valid || type != Type::kOffer) {
    return Error(Error::Code::kParameterInvalid, "sender message is not a valid OFFER");
  }
  // Zero is allowed. OnMessage looks up no negative number, so a reply carrying one could never be
  // matched.
  if (sequence_number < 0) {
    return Error(Error::Code::kParameterOutOfRange, "negative sequence number");
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, OfferMessageJson(sequence_number, offer));
}

SenderSessionMessenger::SenderSessionMessenger(MessagePort* port, std::string source_id,
                                               std::string receiver_id,
                                               ErrorCallback error_callback,
                                               TaskRunner& task_runner)
    : port_(port),
      source_id_(std::move(source_id)),
      receiver_id_(std::move(receiver_id)),
      error_callback_(std::move(error_callback)),
      task_runner_(task_runner) {
  PELO_CHECK(port_);
  port_->SetClient(this);
}

SenderSessionMessenger::~SenderSessionMessenger() { port_->ResetClient(); }

Error SenderSessionMessenger::SendRequest(const SenderMessage& message,
                                          ReceiverMessage::Type reply_type,
                                          ReplyCallback callback) {
  if (!callback) return Error(Error::Code::kParameterNullPointer, "no reply callback");
  // pending_ holds one entry per number: emplace would keep the older entry and the new callback
  // would be lost.
  if (pending_.count(message.sequence_number)) {
    return Error(Error::Code::kItemAlreadyExists, "a request with this sequence number is pending");
  }
  // Serialized before anything is registered, so a failure here leaves no entry and no alarm
  // behind.
  ErrorOr<std::string> text = message.ToText();
  if (text.is_error()) return text.error();

  const int sequence_number = message.sequence_number;
  auto timeout = std::make_unique<Alarm>(task_runner_.now_function(), task_runner_);
  // Captures the number rather than an iterator, so OnTimeout can look the request up again and do
  // nothing if it is gone.
  timeout->ScheduleFromNow([this, sequence_number] { OnTimeout(sequence_number); }, kReplyTimeout);
  pending_.emplace(sequence_number, Pending{reply_type, std::move(callback), std::move(timeout)});
  // The port may answer synchronously (a test peer does); the request is
  // already registered.
  port_->PostMessage(receiver_id_, kCastWebrtcNamespace, text.value());
  return Error::None();
}

void SenderSessionMessenger::OnMessage(const std::string& source_id,
                                       const std::string& message_namespace,
                                       const std::string& message) {
  if (message_namespace != kCastWebrtcNamespace) return;
  // A source of "*" is accepted in place of the receiver's own id.
  if (source_id != receiver_id_ && source_id != "*") return;
  const std::optional<Json::Value> json = ParseObject(message);
  if (!json) {
    PELO_LOG_WARN << "ignored a receiver message that is not a JSON object";
    return;
  }
  ReceiverMessage parsed = ReceiverMessage::Parse(*json);

  auto it = pending_.end();
  if (parsed.sequenceNumber) {
    // Checked before the cast: in a 32-bit int, 4294967297 would become 1 and could answer request
    // 1.
    if (*parsed.sequenceNumber >= 0 && *parsed.sequenceNumber <= std::numeric_limits<int>::max()) {
      it = pending_.find(static_cast<int>(*parsed.sequenceNumber));
    }
  } else if (pending_.size() == 1 && pending_.begin()->second.reply_type == parsed.type &&
             parsed.type != ReceiverMessage::Type::kUnknown) {
    // Some receivers leave the number out; with one request waiting for
    // this kind of reply there is no doubt which it answers.
    it = pending_.begin();
  }
  // A reply that arrives after its request timed out ends here too, since OnTimeout has already
  // removed the entry.
  if (it == pending_.end()) {
    PELO_LOG_INFO << "ignored a receiver message that answers no pending request";
    return;
  }
  Reply(it, std::move(parsed));
}

void SenderSessionMessenger::OnError(const Error& error) {
  if (error_callback_) error_callback_(error);
}

void SenderSessionMessenger::OnTimeout(int sequence_number) {
  auto it = pending_.find(sequence_number);
  if (it == pending_.end()) return;
  Reply(it, Error(Error::Code::kMessageTimeout,
                  "message timed out; max delay of " +
                      std::to_string(std::chrono::milliseconds(kReplyTimeout).count()) + " ms"));
}

void SenderSessionMessenger::Reply(std::map<int, Pending>::iterator it,
                                   ErrorOr<ReceiverMessage> reply) {
  // Moved out first, because erasing the entry destroys the stored callback.
  ReplyCallback callback = std::move(it->second.callback);
  pending_.erase(it);  // also cancels the time-out
  callback(std::move(reply));
}

}  // namespace pelo::streaming::cast
