/*
 * Checks that a telemetry record survives the way from JSON text through SenderTelemetry::decode
 * and back through toJson, and that decode refuses records it should not accept. One table of keys
 * and kinds drives most of it: a full record is generated from the table, then a test removes,
 * nulls or replaces one member and looks at the outcome. Required members have to be present with
 * a fitting value, optional ones may be missing or null, and unknown ones are ignored. The last
 * test leaves JSON aside and sets fields directly to check a derived value.
 */
#include "sender/sender_telemetry.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <string>
#include <vector>

namespace pelorin {
namespace {

// Two facts in one value: whether the key must be present, and whether its number is an integer or
// a real. isRequired and isInteger take them apart again.
enum class Kind { reqInt, reqReal, optInt, optReal };
struct Key {
  const char* name;
  Kind kind;
};

// The record's keys as the native sender writes them.
const std::vector<Key>& allKeys() {
  // The order matters to the tests: fullRecord derives each value from the key's position, so a
  // key inserted in the middle shifts the values after it, including the two that the round trip
  // test spells out.
  static const std::vector<Key> keys = {
      {"acceptedFrames", Kind::reqInt}, {"acceptedKeyFrames", Kind::optInt},
      {"encodingAdmissionEnabled", Kind::optInt}, {"encodingAdmissionDeferrals", Kind::optInt},
      {"acceptedKeyBytes", Kind::optInt}, {"acceptedDeltaBytes", Kind::optInt},
      {"peakAcceptedKeyFrameBytes", Kind::optInt}, {"peakAcceptedDeltaFrameBytes", Kind::optInt},
      {"queueDrops", Kind::reqInt}, {"congestionDrops", Kind::reqInt}, {"dependencyDrops", Kind::reqInt},
      {"payloadDrops", Kind::reqInt}, {"keyframeRequests", Kind::reqInt}, {"retransmittedPackets", Kind::reqInt},
      {"udpSendErrors", Kind::reqInt}, {"inFlightFrames", Kind::reqInt}, {"inFlightMilliseconds", Kind::reqReal},
      {"peakInFlightMilliseconds", Kind::reqReal}, {"maxInFlightMilliseconds", Kind::reqReal},
      {"roundTripMilliseconds", Kind::reqReal}, {"targetPlayoutDelayMilliseconds", Kind::optInt},
      {"receiverVideoPlayoutDelayMilliseconds", Kind::optInt},
      {"receiverAudioPlayoutDelayMilliseconds", Kind::optInt}, {"negotiatedFrameRate", Kind::optInt},
      {"audioActive", Kind::optInt}, {"audioAcknowledged", Kind::optInt},
      {"audioUnacknowledgedMilliseconds", Kind::optReal}, {"audioFrames", Kind::optInt},
      {"audioDrops", Kind::optInt}, {"audioInFlightBudgetMilliseconds", Kind::optInt},
      {"offeredPlayoutDelayMilliseconds", Kind::optInt}, {"referenceLeadMilliseconds", Kind::optInt},
      {"extraDelayMilliseconds", Kind::optReal}, {"extraDelayTargetMilliseconds", Kind::optInt},
      {"audioSkippedForDelay", Kind::optInt}, {"soundCatchUps", Kind::optInt}, {"soundRestarts", Kind::optInt},
      {"adaptivePlayoutOffered", Kind::optInt}, {"maxBurstBitsPerSecond", Kind::optInt},
      {"encoderLowLatency", Kind::optInt}, {"referenceMode", Kind::optInt},
      {"mediaAnchorAgeMilliseconds", Kind::optReal}, {"mediaAnchorAudio", Kind::optInt},
      {"videoEnqueueAgeP50Milliseconds", Kind::optReal}, {"videoEnqueueAgeP95Milliseconds", Kind::optReal},
      {"videoEnqueueAgeMaxMilliseconds", Kind::optReal}, {"keyFrameEnqueueAgeMaxMilliseconds", Kind::optReal},
      {"audioEnqueueAgeP50Milliseconds", Kind::optReal}, {"audioEnqueueAgeMaxMilliseconds", Kind::optReal},
      {"lateAtEnqueueFrames", Kind::optInt}, {"captureDeliveryP50Milliseconds", Kind::optReal},
      {"captureDeliveryP95Milliseconds", Kind::optReal}, {"encoderP50Milliseconds", Kind::optReal},
      {"encoderP95Milliseconds", Kind::optReal}, {"captureFrameRateCap", Kind::optInt},
      {"receiverEventLogStreams", Kind::optInt}, {"receiverFrameEvents", Kind::optInt},
      {"receiverFrameAckSentEvents", Kind::optInt}, {"receiverFrameDecodedEvents", Kind::optInt},
      {"receiverFramePlayedOutEvents", Kind::optInt}, {"receiverPacketReceivedEvents", Kind::optInt},
      {"audioPlayoutReports", Kind::optInt}, {"audioPlayoutMilliseconds", Kind::optReal},
      {"audioPlayoutLowMilliseconds", Kind::optReal}, {"audioPlayoutHighMilliseconds", Kind::optReal},
      {"videoPlayoutReports", Kind::optInt}, {"videoPlayoutMilliseconds", Kind::optReal},
      {"videoPlayoutLowMilliseconds", Kind::optReal}, {"videoPlayoutHighMilliseconds", Kind::optReal},
      {"sendQueueMilliseconds", Kind::reqReal}, {"receiverMaxWidth", Kind::optInt},
      {"receiverMaxHeight", Kind::optInt}, {"receiverMaxFrameRate", Kind::optReal},
      {"receiverMaxBitRate", Kind::optInt}, {"receiverDisplayWidth", Kind::optInt},
      {"receiverDisplayHeight", Kind::optInt}, {"peakAcceptedFrameGapMilliseconds", Kind::optReal},
      {"peakRecoveryMilliseconds", Kind::optReal}, {"estimatedBandwidthBitsPerSecond", Kind::reqInt},
      {"acceptedFramesPerSecond", Kind::reqReal}, {"acceptedBitsPerSecond", Kind::reqReal},
  };
  return keys;
}

bool isRequired(Kind kind) { return kind == Kind::reqInt || kind == Kind::reqReal; }
bool isInteger(Kind kind) { return kind == Kind::reqInt || kind == Kind::optInt; }

// Every key with a distinct value: integers for integer keys, halves for real keys.
Json::Value fullRecord() {
  Json::Value record(Json::objectValue);
  int i = 1;
  for (const Key& key : allKeys()) {
    // Halves are exact in binary and cannot pass for integers, and distinct values expose two
    // swapped fields. The fourth key gets 4000, the twentieth 20.5. JsonCpp compares the type
    // before the value, so the signed Int64 here is also what toJson() has to produce.
    record[key.name] = isInteger(key.kind) ? Json::Value(Json::Int64(i * 1000)) : Json::Value(i + 0.5);
    ++i;
  }
  return record;
}

std::string text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation puts the record on one line without padding, so its last character is the
  // closing brace that withMember cuts off.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

TEST(SenderTelemetryTest, FieldSetAndKindsSurviveARoundTrip) {
  // The table is pinned too, because the round trip below knows just the keys listed in it: an
  // optional key dropped from the table would otherwise go unnoticed. The three counts, 17, 42 and
  // 22, add up to 81.
  ASSERT_EQ(allKeys().size(), 81u);
  int required = 0, optionalInts = 0, optionalReals = 0;
  for (const Key& key : allKeys()) {
    required += isRequired(key.kind);
    optionalInts += key.kind == Kind::optInt;
    optionalReals += key.kind == Kind::optReal;
  }
  EXPECT_EQ(required, 17);
  EXPECT_EQ(optionalInts, 42);
  EXPECT_EQ(optionalReals, 22);

  const Json::Value full = fullRecord();
  auto decoded = SenderTelemetry::decode(text(full));
  ASSERT_TRUE(decoded);
  // Same keys, same values, same JSON kinds: a misspelt key or a field of the
  // wrong kind shows up here.
  EXPECT_EQ(decoded->toJson(), full);
  // Two fields read by name, which ties the keys to the right members: roundTripMilliseconds is
  // the 20th key, a real, and captureFrameRateCap the 55th, an integer.
  EXPECT_EQ(decoded->roundTripMilliseconds, 20.5);
  EXPECT_EQ(decoded->captureFrameRateCap, 55000);
  EXPECT_EQ(SenderTelemetry::decode(text(decoded->toJson())), decoded);
}

TEST(SenderTelemetryTest, EachRequiredKeyIsNeededAndEachOptionalMayBeAbsentOrNull) {
  for (const Key& key : allKeys()) {
    for (bool asNull : {false, true}) {
      Json::Value record = fullRecord();
      if (asNull) {
        // The member stays in the record and is written as null, whereas removeMember leaves no
        // trace of the key. Both forms have to be treated alike.
        record[key.name] = Json::Value();
      } else {
        record.removeMember(key.name);
      }
      auto decoded = SenderTelemetry::decode(text(record));
      if (isRequired(key.kind)) {
        EXPECT_FALSE(decoded) << key.name << (asNull ? " null" : " missing");
        // Nothing was decoded, so there is no record for the comparison below to read.
        continue;
      }
      ASSERT_TRUE(decoded) << key.name;
      // The absent field is omitted again, never written as null.
      Json::Value expected = fullRecord();
      expected.removeMember(key.name);
      EXPECT_EQ(decoded->toJson(), expected) << key.name;
    }
  }
}

// The full record with `key` set to the JSON text `value`, spelt as given.
std::string withMember(const char* key, const char* value) {
  // The member is spliced in as text because a Json::Value would not keep spellings such as 3.0 or
  // 1e3. The old member goes first, so the key is not there twice; then the closing brace is cut
  // and the new member appended: {"a":1} with b and 3.0 becomes {"a":1,"b":3.0}. Removing an
  // unknown key changes nothing.
  Json::Value record = fullRecord();
  record.removeMember(key);
  const std::string body = text(record);
  return body.substr(0, body.size() - 1) + ",\"" + key + "\":" + value + "}";
}

TEST(SenderTelemetryTest, ValueKindsAndMalformedTexts) {
  struct Case {
    const char* what;
    const char* key;  // nullptr: the text below replaces the whole record
    const char* value;
    bool decodes;
  };
  // JsonCpp's reader throws when nesting passes its stack limit, so decode has to turn that into
  // an empty result; an escaping exception would fail the test. The table below keeps a pointer
  // into this string, which therefore has to outlive it.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const Case cases[] = {
      {"text for a required integer", "queueDrops", "\"3\"", false},
      {"non-integral number for a required integer", "acceptedFrames", "2.5", false},
      {"integral real for an integer", "acceptedFrames", "3.0", true},
      {"exponent form of an integer", "acceptedFrames", "1e3", true},
      {"integer for a real", "roundTripMilliseconds", "12", true},
      {"boolean for a real", "roundTripMilliseconds", "true", false},
      {"boolean for an integer", "inFlightFrames", "false", false},
      {"count beyond the signed range", "acceptedFrames", "18446744073709551615", false},
      {"negative integer", "acceptedFrames", "-4", true},
      {"text for an optional integer", "audioActive", "\"1\"", false},
      {"non-integral number for an optional integer", "referenceMode", "0.5", false},
      {"object for an optional real", "receiverMaxFrameRate", "{}", false},
      {"null for an optional real", "receiverMaxFrameRate", "null", true},
      {"unknown key", "somethingNew", "[1, 2]", true},
      {"array instead of an object", nullptr, "[]", false},
      {"empty text", nullptr, "", false},
      {"trailing text", nullptr, "{} {}", false},
      {"not JSON", nullptr, "roundTripMilliseconds", false},
      {"nested deeper than the reader's stack limit", "receiverMaxFrameRate", deep.c_str(), false},
  };
  for (const Case& c : cases) {
    const std::string input = c.key ? withMember(c.key, c.value) : c.value;
    EXPECT_EQ(SenderTelemetry::decode(input).has_value(), c.decodes) << c.what;
  }
  // The table above shows only that such a text decodes; this shows that the integral real also
  // arrives as the right integer.
  auto integral = SenderTelemetry::decode(withMember("inFlightFrames", "7.0"));
  ASSERT_TRUE(integral);
  EXPECT_EQ(integral->inFlightFrames, 7);
}

TEST(SenderTelemetryTest, MinimalRecordHasEveryOptionalFieldAbsent) {
  Json::Value record(Json::objectValue);
  for (const Key& key : allKeys()) {
    // The integer 1 serves the required reals as well, since decode takes an integer where a real
    // is expected.
    if (isRequired(key.kind)) record[key.name] = 1;
  }
  auto decoded = SenderTelemetry::decode(text(record));
  ASSERT_TRUE(decoded);
  // Just the 17 required keys come back: absent optional fields are left out of the output, not
  // filled with zero.
  EXPECT_EQ(decoded->toJson().size(), 17u);
  EXPECT_FALSE(decoded->receiverPlayoutDelay());
  EXPECT_FALSE(decoded->lateAtEnqueueFrames);
}

TEST(SenderTelemetryTest, ReceiverPlayoutDelayIsTheLargerOfThoseReported) {
  struct Case {
    std::optional<std::int64_t> video, audio, expected;
  };
  // Both orders are covered, 120 with 250 and 300 with 250, so a version that preferred one stream
  // whatever the values would fail. With a single report that one is the result, and with none the
  // result is empty, not 0.
  for (const Case& c : {Case{180, std::nullopt, 180}, Case{std::nullopt, 90, 90}, Case{120, 250, 250},
                        Case{300, 250, 300}, Case{std::nullopt, std::nullopt, std::nullopt}}) {
    SenderTelemetry t;
    t.receiverVideoPlayoutDelayMilliseconds = c.video;
    t.receiverAudioPlayoutDelayMilliseconds = c.audio;
    EXPECT_EQ(t.receiverPlayoutDelay(), c.expected);
  }
}

}  // namespace
}  // namespace pelorin
