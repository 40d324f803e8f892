/*
 * Drives the sender's messenger through a message port that only records and a task runner on a
 * virtual clock, so no network or real waiting is involved. A request goes out through the port as
 * JSON text, and a reply handed to the port's client is matched to the waiting request by sequence
 * number. Each request ends in its callback at most once, with a reply or with a time-out. The
 * tests also cover replies that must be ignored, requests that are refused and what happens once
 * the messenger is gone.
 */
#include "sender/native/streaming/session_messenger.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <optional>
#include <vector>

#include "sender/native/streaming/testing/fake_clock.h"
#include "sender/native/streaming/testing/fake_task_runner.h"

namespace pelo::streaming::cast {
namespace {

using namespace std::chrono_literals;

struct Posted {
  std::string destination;
  std::string message_namespace;
  std::string text;
};

// Stands in for the channel to the receiver: outgoing messages pile up in posted, and Deliver
// plays the receiver by calling the registered client directly, on the caller's thread.
class RecordingPort : public MessagePort {
 public:
  void SetClient(Client* client) override { client_ = client; }
  void ResetClient() override { client_ = nullptr; }
  void PostMessage(const std::string& destination, const std::string& message_namespace,
                   const std::string& text) override {
    posted.push_back({destination, message_namespace, text});
  }
  void Deliver(const std::string& source, const std::string& text,
               const std::string& message_namespace = kCastWebrtcNamespace) {
    // The assertion only leaves Deliver, not the calling test; it keeps a message from going to a
    // null client when no messenger is registered.
    ASSERT_NE(client_, nullptr);
    client_->OnMessage(source, message_namespace, text);
  }
  Client* client_ = nullptr;
  std::vector<Posted> posted;
};

// Builds the smallest offer these tests need: one video stream with one resolution. It is marked
// valid by hand because SendRequest refuses a message whose valid flag is false.
SenderMessage OfferMessage(int sequence_number) {
  SenderMessage message;
  message.type = SenderMessage::Type::kOffer;
  message.sequence_number = sequence_number;
  message.valid = true;
  VideoStream video;
  video.stream.ssrc = 60000;
  video.stream.rtpTimebase = 90000;
  video.resolutions = {{1280, 720}};
  message.offer.videoStreams.push_back(video);
  return message;
}

// Answers sequence number 1, so it fits a request made with OfferMessage(1). The single ssrc, 7,
// lets a test recognise the parsed body.
const char kAnswer[] =
    R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":5000,"sendIndexes":[0],"ssrcs":[7]}})";

class SessionMessengerTest : public ::testing::Test {
 protected:
  void MakeMessenger() {
    messenger.emplace(&port, "sender-0", "transport-9", [this](const Error& e) { errors.push_back(e); },
                      runner);
  }
  ReceiverMessage::Type answer_type = ReceiverMessage::Type::kAnswer;
  FakeTaskRunner runner;
  RecordingPort port;
  std::vector<Error> errors;
  std::vector<ErrorOr<ReceiverMessage>> replies;
  // Declared last so that it is destroyed first: the messenger resets the port's client when it
  // goes, so the port must still exist then. It is optional so that a test can end its life early.
  std::optional<SenderSessionMessenger> messenger;
  SenderSessionMessenger::ReplyCallback Record() {
    return [this](ErrorOr<ReceiverMessage> reply) { replies.push_back(std::move(reply)); };
  }
};

TEST_F(SessionMessengerTest, PostsTheOfferToTheReceiverAndRegistersWithThePort) {
  MakeMessenger();
  EXPECT_EQ(port.client_, &*messenger);
  ASSERT_TRUE(messenger->SendRequest(OfferMessage(1), answer_type, Record()).ok());
  ASSERT_EQ(port.posted.size(), 1u);
  EXPECT_EQ(port.posted[0].destination, "transport-9");
  EXPECT_EQ(port.posted[0].message_namespace, "urn:x-cast:com.google.cast.webrtc");
  Json::Value json;
  std::istringstream(port.posted[0].text) >> json;
  EXPECT_EQ(json["type"], "OFFER");
  EXPECT_EQ(json["seqNum"], 1);
  // Destroying the messenger has to unregister it, or the port would keep a dangling client
  // pointer.
  messenger.reset();
  EXPECT_EQ(port.client_, nullptr);
}

TEST_F(SessionMessengerTest, MatchesTheReplyBySequenceNumberExactlyOnce) {
  MakeMessenger();
  ASSERT_TRUE(messenger->SendRequest(OfferMessage(1), answer_type, Record()).ok());
  // Replies to other numbers, other sources and other namespaces are not ours.
  port.Deliver("transport-9", R"({"type":"ANSWER","seqNum":2,"result":"ok","answer":{}})");
  port.Deliver("someone-else", kAnswer);
  port.Deliver("transport-9", kAnswer, "urn:x-cast:com.google.cast.remoting");
  EXPECT_TRUE(replies.empty());
  port.Deliver("transport-9", kAnswer);
  port.Deliver("*", kAnswer);  // a second reply to a finished request
  // Goes well past the four-second limit, to show that an answered request does not also report a
  // time-out.
  runner.AdvanceClock(10s);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].is_value());
  EXPECT_TRUE(replies[0].value().valid);
  EXPECT_EQ(std::get<Answer>(replies[0].value().body).ssrcs, std::vector<std::uint32_t>{7});
  EXPECT_TRUE(errors.empty());
}

TEST_F(SessionMessengerTest, GivesUpAfterFourSecondsOnTheVirtualClock) {
  MakeMessenger();
  ASSERT_TRUE(messenger->SendRequest(OfferMessage(1), answer_type, Record()).ok());
  runner.AdvanceClock(3999ms);
  EXPECT_TRUE(replies.empty());
  runner.AdvanceClock(1ms);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].is_error());
  EXPECT_EQ(replies[0].error().code(), Error::Code::kMessageTimeout);
  // Searching backwards from position 0 can only match at the start, so this tests the prefix and
  // leaves the delay printed after it open.
  EXPECT_EQ(replies[0].error().message().rfind("message timed out; max delay of ", 0), 0u);
  // A reply after the time-out finds nothing waiting.
  port.Deliver("transport-9", kAnswer);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(messenger->pending_request_count(), 0u);
}

TEST_F(SessionMessengerTest, ReplyWithoutNumberAnswersTheOnlyPendingRequest) {
  MakeMessenger();
  ASSERT_TRUE(messenger->SendRequest(OfferMessage(1), answer_type, Record()).ok());
  // With no seqNum the reply can still be placed, because just one request is waiting. An error
  // result is delivered as a value holding a ReceiverError, not as a failed ErrorOr.
  port.Deliver("transport-9", R"({"type":"ANSWER","result":"error","error":{"code":-1}})");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ReceiverError>(replies[0].value().body));
}

TEST_F(SessionMessengerTest, BadRepliesNeverCrashAndMalformedAnswersArriveInvalid) {
  MakeMessenger();
  ASSERT_TRUE(messenger->SendRequest(OfferMessage(1), answer_type, Record()).ok());
  // The last one nests deeper than the JSON reader's stack limit.
  const std::string deep = R"({"seqNum":1,"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // None of these may end the request. A seqNum that is a string or too large for an integer is
  // not treated as a missing one, which would have answered the only pending request.
  for (const std::string& junk : {std::string(""), std::string("nul"), std::string("[]"), std::string("{"),
                                  std::string("\"text\""), std::string(R"({"seqNum":"1"})"),
                                  std::string(R"({"seqNum":99999999999999999999})"), deep}) {
    port.Deliver("transport-9", junk);
  }
  EXPECT_TRUE(replies.empty());
  // The number matches but udpPort is text, so the caller gets its reply at once, marked invalid,
  // instead of waiting for the time-out.
  port.Deliver("transport-9", R"({"type":"ANSWER","seqNum":1,"result":"ok","answer":{"udpPort":"x"}})");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].value().valid);
}

TEST_F(SessionMessengerTest, RefusesWhatCannotBeSentAndSendsNothing) {
  MakeMessenger();
  SenderMessage invalid = OfferMessage(1);
  invalid.valid = false;
  EXPECT_FALSE(messenger->SendRequest(invalid, answer_type, Record()).ok());
  // A request without a callback is refused before its number is taken: the next call uses number
  // 1 again and succeeds.
  EXPECT_FALSE(messenger->SendRequest(OfferMessage(1), answer_type, nullptr).ok());
  ASSERT_TRUE(messenger->SendRequest(OfferMessage(1), answer_type, Record()).ok());
  // Number 1 is still waiting, and a second request under it would make the reply ambiguous.
  EXPECT_EQ(messenger->SendRequest(OfferMessage(1), answer_type, Record()).code(),
            Error::Code::kItemAlreadyExists);
  EXPECT_EQ(port.posted.size(), 1u);
}

TEST_F(SessionMessengerTest, PortErrorsReachTheErrorCallback) {
  MakeMessenger();
  port.client_->OnError(Error(Error::Code::kSocketClosedFailure, "closed"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code(), Error::Code::kSocketClosedFailure);
}

TEST_F(SessionMessengerTest, NoCallbackAfterDestruction) {
  MakeMessenger();
  ASSERT_TRUE(messenger->SendRequest(OfferMessage(1), answer_type, Record()).ok());
  messenger.reset();
  // Passes the moment the time-out would have fired; by then it must neither reach the destroyed
  // messenger nor call back.
  runner.AdvanceClock(5s);
  EXPECT_TRUE(replies.empty());
}

}  // namespace
}  // namespace pelo::streaming::cast
