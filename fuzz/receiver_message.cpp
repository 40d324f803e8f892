// What the receiver application sends on the streaming namespace: the check
// every relayed message passes first (one JSON object), then the messenger's
// parsing and matching against a waiting OFFER, then the decisions an
// accepted ANSWER leads to.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "sender/native/negotiation.h"
#include "sender/native/streaming/session_messenger.h"
#include "sender/native/streaming/testing/fake_task_runner.h"

namespace {

using namespace pelo::streaming;
using namespace pelo::streaming::cast;

class Port final : public MessagePort {
 public:
  void SetClient(Client* client) override { client_ = client; }
  void ResetClient() override { client_ = nullptr; }
  void PostMessage(const std::string&, const std::string&, const std::string&) override { ++posted_; }
  Client* client_ = nullptr;
  int posted_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  const std::uint8_t shape = input.byte();
  const std::string text = pelorin::fuzzing::textOf(input.rest());

  // The relay's check, as the session applies it to every inbound message.
  const bool object = pelo::ParsesAsJsonObject(text);

  pelo::StreamFormat format;
  format.width = shape & 1 ? 3840 : 1920;
  format.height = shape & 1 ? 2160 : 1080;
  format.frame_rate = shape & 2 ? 60 : 30;
  format.max_bit_rate = 20'000'000;
  format.playout_delay_ms = 400;
  format.audio = shape & 4;
  format.video_codec = shape & 8 ? VideoCodec::kHevc : VideoCodec::kH264;
  format.audio_codec = shape & 16 ? AudioCodec::kOpus : AudioCodec::kAac;
  std::optional<Offer> offer = pelo::BuildOffer(format, [](std::uint8_t* out, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return true;
  });
  if (!offer) __builtin_trap();

  FakeTaskRunner runner;
  Port port;
  int replies = 0;
  {
    SenderSessionMessenger messenger(&port, "sender-0", "web-5", [](const Error&) {}, runner);
    SenderMessage request;
    request.type = SenderMessage::Type::kOffer;
    request.sequence_number = 1;
    request.valid = true;
    request.offer = *offer;
    Error sent = messenger.SendRequest(
        request, ReceiverMessage::Type::kAnswer, [&](ErrorOr<ReceiverMessage> reply) {
          ++replies;
          if (!reply.is_value()) return;
          // The messenger only hands over what parsed as an object.
          if (!object) __builtin_trap();
          // As the session reads it: a valid ANSWER with its answer, else a refusal.
          const ReceiverMessage& message = reply.value();
          const Answer* answer = message.valid && message.type == ReceiverMessage::Type::kAnswer
                                     ? std::get_if<Answer>(&message.body)
                                     : nullptr;
          if (!answer) {
            pelo::NotAnAnswerRefusal(format);
            return;
          }
          std::uint32_t video = offer->videoStreams.at(0).stream.ssrc;
          std::uint32_t audio = format.audio ? offer->audioStreams.at(0).stream.ssrc : 0;
          pelo::AnswerDecision decision = pelo::DecideAnswer(*answer, format, video, audio);
          if (decision.refusal) {
            pelo::VideoFormatFailure(*decision.refusal, format);
          } else if (decision.frame_rate <= 0 || decision.bit_rate <= 0) {
            __builtin_trap();  // an accepted ANSWER leaves a usable rate
          }
        });
    if (!sent.ok() || port.posted_ != 1) __builtin_trap();
    if (port.client_ == nullptr) __builtin_trap();
    port.client_->OnMessage("web-5", kCastWebrtcNamespace, text);
    runner.RunTasksUntilIdle();
    if (replies > 1) __builtin_trap();
  }
  if (replies > 1) __builtin_trap();
  return 0;
}
