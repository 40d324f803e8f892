/*
 * Checks both directions of the Cast OFFER/ANSWER exchange at the JSON level. A hand-filled Offer
 * is written by OfferMessageJson and compared member by member, while answer texts go through the
 * parse helper into ReceiverMessage::Parse and are read back as typed values. Malformed replies
 * must come out with valid set to false instead of an exception. Callers therefore check valid
 * first and then which alternative the body holds, an order the tests follow as well.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <random>

#include "sender/native/streaming/answer_messages.h"
#include "sender/native/streaming/offer_messages.h"

namespace pelo::streaming::cast {
namespace {

// Bad JSON is a mistake in the test text here, so it is reported with the parser's message. EXPECT
// is used because a fatal ASSERT cannot stand in a function that returns a value; after a failure
// the caller still receives a Value.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// The stream members are filled by position, so reordering the fields of Stream would silently
// shift values of compatible types. Video and audio differ in index, SSRC, clock and extensions,
// which lets the test notice if one stream's data ends up in the other.
Offer sampleOffer() {
  VideoStream video;
  video.stream = {0, Stream::Type::kVideoSource, 1, 96, 73412, std::chrono::milliseconds(200), {}, {}, true, 90000,
                  "", {"adaptive_playout_delay"}};
  // Counting bytes make the expected hex text easy to check: the key runs from 00 to 0f, which
  // shows that leading zeros are kept, and the mask runs from f0 to ff, where 0xF0 + 15 still fits
  // in a byte.
  for (int i = 0; i < 16; ++i) {
    video.stream.aesKey[i] = i;
    video.stream.aesIvMask[i] = 0xF0 + i;
  }
  video.codec = VideoCodec::kHevc;
  video.maxFrameRate = {60, 1};
  video.maxBitRate = 20000000;
  video.resolutions = {{1920, 1080}};
  AudioStream audio;
  audio.stream = {1, Stream::Type::kAudioSource, 2, 127, 4000000000u, std::chrono::milliseconds(200), {}, {}, true,
                  48000, "", {}};
  audio.codec = AudioCodec::kOpus;
  audio.bitRate = 128000;
  return {CastMode::kMirroring, {audio}, {video}};
}

// Video comes first in supportedStreams although sampleOffer passes the audio list first, so each
// position matches the stream's index. Members that do not apply are left out rather than written
// empty: video has no channels member, and audio without extensions has no rtpExtensions.
TEST(OfferMessagesTest, OfferCarriesEveryStreamMember) {
  const Json::Value json = OfferMessageJson(1, sampleOffer());
  EXPECT_EQ(json["type"], "OFFER");
  EXPECT_EQ(json["seqNum"], 1);
  EXPECT_EQ(json["offer"]["castMode"], "mirroring");
  const Json::Value& streams = json["offer"]["supportedStreams"];
  ASSERT_EQ(streams.size(), 2u);

  const Json::Value& video = streams[0];
  EXPECT_EQ(video["index"], 0);
  EXPECT_EQ(video["type"], "video_source");
  EXPECT_EQ(video["codecName"], "hevc");
  EXPECT_EQ(video["rtpProfile"], "cast");
  EXPECT_EQ(video["rtpPayloadType"], 96);
  EXPECT_EQ(video["ssrc"].asUInt(), 73412u);
  EXPECT_EQ(video["targetDelay"], 200);
  EXPECT_EQ(video["timeBase"], "1/90000");
  EXPECT_EQ(video["aesKey"], "009e604a6e419cd6a010ed980eea3d8a");
  EXPECT_EQ(video["aesIvMask"], "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  EXPECT_EQ(video["receiverRtcpEventLog"], true);
  EXPECT_EQ(video["rtpExtensions"][0], "adaptive_playout_delay");
  EXPECT_EQ(video["maxFrameRate"], "60/1");
  EXPECT_EQ(video["maxBitRate"], 20000000);
  EXPECT_EQ(video["resolutions"][0]["width"], 1920);
  EXPECT_EQ(video["resolutions"][0]["height"], 1080);
  EXPECT_FALSE(video.isMember("channels"));
  EXPECT_FALSE(video.isMember("codecParameter"));

  const Json::Value& audio = streams[1];
  EXPECT_EQ(audio["type"], "audio_source");
  EXPECT_EQ(audio["codecName"], "opus");
  EXPECT_EQ(audio["ssrc"].asUInt(), 4000000000u);  // written unsigned
  EXPECT_EQ(audio["timeBase"], "1/48000");
  EXPECT_EQ(audio["bitRate"], 128000);
  EXPECT_EQ(audio["channels"], 2);
  EXPECT_FALSE(audio.isMember("rtpExtensions"));
}

// In a raw string the backslash in "60000\/1001" reaches the JSON reader, which must turn the
// escaped slash into a plain one before the fraction is parsed. The somethingNew member stands for
// an extension this parser does not know; it must be skipped without making the answer invalid.
const char* kFullAnswer = R"({
  "type": "ANSWER", "seqNum": 1, "result": "ok",
  "answer": {
    "udpPort": 52013, "sendIndexes": [0, 1], "ssrcs": [73413, 21046],
    "constraints": {
      "audio": {"maxSampleRate": 48000, "maxChannels": 2, "minBitRate": 32000, "maxBitRate": 256000, "maxDelay": 1500},
      "video": {"maxPixelsPerSecond": 124416000.5, "minResolution": {"width": 320, "height": 180},
                "maxDimensions": {"width": 1920, "height": 1080, "frameRate": "60"},
                "minBitRate": 300000, "maxBitRate": 16000000, "maxDelay": 1500}
    },
    "display": {"dimensions": {"width": 1920, "height": 1080, "frameRate": "60000\/1001"},
                "aspectRatio": "16:9", "scaling": "sender"},
    "receiverRtcpEventLog": [0, 1],
    "rtpExtensions": [["adaptive_playout_delay"], []],
    "somethingNew": {"x": 1}
  }
})";

// A frame rate may be a whole number or a fraction: "60" becomes 60/1, and 60000/1001 keeps both
// parts instead of being rounded to 59.94. The pixel rate keeps its decimals, so it is not read as
// an integer.
TEST(AnswerMessagesTest, ParsesAFullAnswer) {
  const auto message = ReceiverMessage::Parse(parse(kFullAnswer));
  ASSERT_TRUE(message.valid);
  EXPECT_EQ(message.type, ReceiverMessage::Type::kAnswer);
  EXPECT_EQ(message.sequenceNumber, 1);
  const auto& answer = std::get<Answer>(message.body);
  EXPECT_EQ(answer.udpPort, 52013);
  EXPECT_EQ(answer.sendIndexes, (std::vector<int>{0, 1}));
  EXPECT_EQ(answer.ssrcs, (std::vector<std::uint32_t>{73413, 21046}));
  ASSERT_TRUE(answer.constraints);
  EXPECT_EQ(answer.constraints->video.maxPixelsPerSecond, 124416000.5);
  EXPECT_EQ(answer.constraints->video.maxDimensions, (Dimensions{1920, 1080, {60, 1}}));
  EXPECT_EQ(answer.constraints->video.maxBitRate, 16000000);
  EXPECT_EQ(answer.constraints->audio.maxBitRate, 256000);
  ASSERT_TRUE(answer.display && answer.display->dimensions);
  EXPECT_EQ(answer.display->dimensions->frameRate, (SimpleFraction{60000, 1001}));
  EXPECT_EQ(answer.receiverRtcpEventLog, (std::vector<int>{0, 1}));
  EXPECT_EQ(answer.rtpExtensions, (std::vector<std::vector<std::string>>{{"adaptive_playout_delay"}, {}}));
}

// Absent optional parts stay empty rather than taking defaults, including the sequence number,
// which the caller has to check before use. The flat extension list is accepted too and becomes a
// single inner list. An SSRC of 4294967295 is the largest 32-bit value and must not turn negative.
TEST(AnswerMessagesTest, MinimalAnswerErrorReplyAndFlatExtensions) {
  auto minimal = ReceiverMessage::Parse(parse(
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[4294967295],
          "rtpExtensions":["adaptive_playout_delay"]}})"));
  ASSERT_TRUE(minimal.valid);
  EXPECT_FALSE(minimal.sequenceNumber);
  const auto& answer = std::get<Answer>(minimal.body);
  EXPECT_EQ(answer.ssrcs[0], 4294967295u);
  EXPECT_FALSE(answer.constraints);
  EXPECT_FALSE(answer.display);
  EXPECT_EQ(answer.rtpExtensions, (std::vector<std::vector<std::string>>{{"adaptive_playout_delay"}}));

  auto error = ReceiverMessage::Parse(
      parse(R"({"type":"ANSWER","seqNum":1,"result":"error","error":{"code":-1,"description":"unsupported codec"}})"));
  ASSERT_TRUE(error.valid);
  EXPECT_EQ(std::get<ReceiverError>(error.body), (ReceiverError{-1, "unsupported codec"}));

  // A zero denominator is accepted as syntax, but value() then gives NaN, so a user of the
  // fraction has to test it before comparing. Signs, decimals, missing parts and numbers too large
  // for the type give no fraction at all.
  EXPECT_EQ(ParseFraction("25"), (SimpleFraction{25, 1}));
  EXPECT_EQ(ParseFraction("30/0"), (SimpleFraction{30, 0}));
  EXPECT_TRUE(std::isnan(SimpleFraction{30, 0}.value()));
  for (const char* bad : {"", "/1", "1/", "-1", "1/-2", "1.5", "x", "1/2/3", "99999999999999999999"}) {
    EXPECT_FALSE(ParseFraction(bad)) << bad;
  }
}

// Each text is well-formed JSON with something wrong in its shape, type or range. The ports 0 and
// 65536 sit just outside the valid 1 to 65535, and 4294967296 is one past the largest SSRC. A
// fault in an optional part, such as maxDimensions without a frame rate, invalidates the whole
// message instead of being dropped.
TEST(AnswerMessagesTest, WrongShapesAreInvalidNeverThrown) {
  const char* cases[] = {
      R"([])",
      R"("ANSWER")",
      R"({"type":"ANSWER","result":"ok"})",
      R"({"type":"ANSWER","result":"maybe","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[1]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":0,"sendIndexes":[0],"ssrcs":[1]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":65536,"sendIndexes":[0],"ssrcs":[1]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":"80","sendIndexes":[0],"ssrcs":[1]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[-1],"ssrcs":[1]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[4294967296]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[1e300]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0.5],"ssrcs":[1]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":{},"ssrcs":[1]}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[1],
          "constraints":{"video":{"maxDimensions":{"width":1920,"height":1080}}}}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[1],
          "constraints":{"video":{"maxPixelsPerSecond":"lots",
                                  "maxDimensions":{"width":1920,"height":1080,"frameRate":"30"}}}}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[1],
          "display":{"dimensions":{"width":-5,"height":1080}}}})",
      R"({"type":"ANSWER","result":"ok","answer":{"udpPort":1,"sendIndexes":[0],"ssrcs":[1],"rtpExtensions":[1]}})",
      R"({"type":"ANSWER","result":"error"})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ReceiverMessage::Parse(parse(text)).valid) << text;
  }
  // A message type outside the negotiation is reported as unknown, so the caller can pass over it.
  EXPECT_EQ(ReceiverMessage::Parse(parse(R"({"type":"CAPABILITIES_RESPONSE","seqNum":3})")).type,
            ReceiverMessage::Type::kUnknown);
}

// Unlike the wrong shapes above, these edits hit the text at random. At most three of them remove
// up to 8 characters each, so the long base text cannot become empty and the modulo by its size
// stays defined.
TEST(AnswerMessagesTest, RandomlyMutatedAnswersNeverCrash) {
  std::mt19937 rng(5);
  const std::string base = kFullAnswer;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    const int edits = 1 + rng() % 3;
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        // The modulo must equal the number of characters in the literal, 23 here and 5 in the
        // insertion below. The characters are mainly digits and JSON punctuation, which gives an
        // edited text a fair chance of still parsing.
        case 0: text[at] = "0123456789-.,:{}[]\"e/ax"[rng() % 23]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, std::string(1 + rng() % 4, "9[{\"0"[rng() % 5])); break;
      }
    }
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) continue;
    ++parsed;
    const auto message = ReceiverMessage::Parse(value);
    // An answer message can be valid and hold a ReceiverError, and std::get would throw on the
    // wrong alternative, so the body is tested first. The port range is checked because an edit
    // can easily add or remove a digit of 52013.
    if (message.valid && message.type == ReceiverMessage::Type::kAnswer &&
        std::holds_alternative<Answer>(message.body)) {
      const auto& answer = std::get<Answer>(message.body);
      EXPECT_GE(answer.udpPort, 1);
      EXPECT_LE(answer.udpPort, 65535);
    }
  }
  // Without this minimum the test could pass even if the JSON reader rejected every text and
  // ReceiverMessage::Parse was not reached.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace pelo::streaming::cast
