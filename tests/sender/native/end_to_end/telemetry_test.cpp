// The once-a-second telemetry record of a live session, checked against what
// the receiver simulator saw and did.
#include <gtest/gtest.h>
#include <json/json.h>

#include "session_fixture.h"

namespace pelo::testing {
namespace {

using pelorin::testing::CastReceiverSimulator;
using namespace std::chrono_literals;

std::vector<Json::Value> Records(Calls& calls) {
  std::vector<Json::Value> records;
  for (const Call& call : calls.calls()) {
    if (call.kind == kTelemetry) records.push_back(ParseJson(call.message));
  }
  return records;
}

constexpr const char* kRequired[] = {
    "acceptedFrames",         "queueDrops",         "congestionDrops",         "dependencyDrops",
    "payloadDrops",           "keyframeRequests",   "retransmittedPackets",    "udpSendErrors",
    "inFlightFrames",         "inFlightMilliseconds", "peakInFlightMilliseconds", "maxInFlightMilliseconds",
    "roundTripMilliseconds",  "sendQueueMilliseconds", "estimatedBandwidthBitsPerSecond",
    "acceptedFramesPerSecond", "acceptedBitsPerSecond"};

// Waits until every frame sent was acknowledged, so that the receiver's
// feedback and event log of those frames has been taken in.
void WaitUntilAcknowledged(VirtualSession& v) {
  ASSERT_TRUE(WaitOnSession(*v.session, [&] { return v.session->FramesInFlight() == 0; }));
}

TEST(SessionTelemetryTest, RecordsCountWhatTheReceiverSaw) {
  SessionShape shape;
  shape.width = 1920;
  shape.height = 1080;
  shape.audio = false;
  CastReceiverSimulator::AnswerOptions options;
  options.constraintsJson =
      R"({"video":{"maxDimensions":{"width":1920,"height":1080,"frameRate":"60/0"},"maxBitRate":9000000}})";
  VirtualSession v(shape, options);
  ASSERT_EQ(v.calls.count(1), 1u);
  const pn_capture_stats capture{5.5, 9, 3, 7, 24};
  v.session->SetCaptureStats(capture);

  // One key frame and nine delta frames, 33 ms apart, in the first second.
  const std::int64_t start = HostClockNow();
  for (int i = 0; i < 10; ++i) {
    if (i > 0) v.Advance(33ms);
    v.Frame(i == 0 ? 10'000 : 3'000, start + i * 33'333, i == 0);
    ASSERT_TRUE(v.receiver.waitForFrames(0, static_cast<std::size_t>(i + 1)));
    WaitUntilAcknowledged(v);
  }
  // The first record comes one second after the ANSWER, not before.
  v.Advance(1000ms - 9 * 33ms - 1ms);
  EXPECT_EQ(v.calls.count(kTelemetry), 0u);
  v.Advance(1ms);
  ASSERT_EQ(v.calls.count(kTelemetry), 1u);
  v.Advance(1000ms, 100ms);
  const auto records = Records(v.calls);
  ASSERT_EQ(records.size(), 2u);

  const Json::Value& first = records[0];
  for (const char* key : kRequired) EXPECT_TRUE(first[key].isNumeric()) << key;
  const std::vector<std::pair<const char*, double>> expected = {
      {"acceptedFrames", 10},
      {"acceptedKeyFrames", 1},
      {"acceptedKeyBytes", 10'000},
      {"acceptedDeltaBytes", 27'000},
      {"peakAcceptedKeyFrameBytes", 10'000},
      {"peakAcceptedDeltaFrameBytes", 3'000},
      {"acceptedFramesPerSecond", 10},
      {"acceptedBitsPerSecond", 37'000 * 8},
      {"peakAcceptedFrameGapMilliseconds", 33},
      {"keyframeRequests", 1},  // the one made at the ANSWER
      {"dependencyDrops", 0},
      {"queueDrops", 0},
      {"congestionDrops", 0},
      {"inFlightFrames", 0},
      {"audioActive", 0},
      {"audioFrames", 0},
      {"audioDrops", 0},
      {"audioInFlightBudgetMilliseconds", 0},
      {"targetPlayoutDelayMilliseconds", 200},
      {"offeredPlayoutDelayMilliseconds", 200},
      {"negotiatedFrameRate", 30},
      {"maxBurstBitsPerSecond", 25'165'824},
      {"encodingAdmissionEnabled", 1},
      {"mediaAnchorAudio", 0},
      {"receiverEventLogStreams", 1},
      // The simulator logs an acknowledgement and a play-out, 10 ms early,
      // for every frame.
      {"receiverFrameAckSentEvents", 10},
      {"receiverFramePlayedOutEvents", 10},
      {"videoPlayoutReports", 10},
      {"videoPlayoutMilliseconds", 10},
      {"videoPlayoutLowMilliseconds", 10},
      {"videoPlayoutHighMilliseconds", 10},
      {"receiverMaxWidth", 1920},
      {"receiverMaxHeight", 1080},
      {"receiverMaxBitRate", 9'000'000},
      {"captureDeliveryP50Milliseconds", 5.5},
      {"encoderP95Milliseconds", 7},
      {"captureFrameRateCap", 24},
  };
  for (const auto& [key, value] : expected) {
    EXPECT_TRUE(first[key].isNumeric()) << key;
    EXPECT_DOUBLE_EQ(first[key].asDouble(), value) << key;
  }
  EXPECT_EQ(first["acceptedFrames"].asUInt64(), v.receiver.frames(0).size());
  EXPECT_TRUE(first.isMember("receiverMaxFrameRate") && first["receiverMaxFrameRate"].isNull());
  EXPECT_TRUE(first["videoEnqueueAgeP95Milliseconds"].isNumeric());
  EXPECT_TRUE(first["keyFrameEnqueueAgeMaxMilliseconds"].isNumeric());
  EXPECT_FALSE(first.isMember("audioAcknowledged"));
  EXPECT_FALSE(first.isMember("audioPlayoutReports"));
  EXPECT_FALSE(first.isMember("encoderLowLatency"));

  // A quiet second: the cumulative counts stay, the per-second ones restart,
  // the capture times were reported once but the cap stays.
  const Json::Value& second = records[1];
  EXPECT_EQ(second["acceptedFrames"].asUInt64(), 10u);
  EXPECT_EQ(second["acceptedFramesPerSecond"].asDouble(), 0.0);
  EXPECT_EQ(second["acceptedBitsPerSecond"].asDouble(), 0.0);
  EXPECT_EQ(second["peakAcceptedKeyFrameBytes"].asUInt64(), 0u);
  EXPECT_EQ(second["peakAcceptedFrameGapMilliseconds"].asDouble(), 0.0);
  EXPECT_EQ(second["receiverFrameEvents"].asUInt64(), 0u);
  EXPECT_FALSE(second.isMember("videoEnqueueAgeP50Milliseconds"));
  EXPECT_FALSE(second.isMember("videoPlayoutReports"));
  EXPECT_FALSE(second.isMember("captureDeliveryP50Milliseconds"));
  EXPECT_EQ(second["captureFrameRateCap"].asInt(), 24);
}

TEST(SessionTelemetryTest, RecordsStopWhenTheSessionFails) {
  VirtualSession v(SessionShape{});
  v.receiver.setSilent(true);
  v.Frame(3000, HostClockNow(), true);
  ASSERT_TRUE(v.receiver.waitForFrames(0, 1));
  v.Advance(2500ms, 100ms);  // the watchdog ends the session
  ASSERT_EQ(v.calls.failures().size(), 1u);
  const std::size_t records = v.calls.count(kTelemetry);
  EXPECT_EQ(records, 2u);
  v.Advance(3000ms, 500ms);
  EXPECT_EQ(v.calls.count(kTelemetry), records);
}

// Sound played out well ahead of the picture makes the session skip sound
// (sound catch-up); a second catch-up is only tried when the first one
// helped.
TEST(SessionTelemetryTest, SoundCatchUpSkipsSoundAheadOfThePicture) {
  struct Case {
    const char* name;
    int audio_delay_after_catch_up;
    std::uint64_t catch_ups_at_the_end;
  };
  for (const Case c : {Case{"helped", 15, 2}, Case{"did not help", 40, 1}}) {
    SCOPED_TRACE(c.name);
    VirtualSession v(SessionShape{});
    v.receiver.setPlayoutDelayDelta(0, 3);
    v.receiver.setPlayoutDelayDelta(1, 40);
    const std::int64_t start = HostClockNow();
    std::int64_t video_pts = start;
    std::int64_t audio_pts = start;
    // One second of six frames and six sound packets each, then the record.
    auto second = [&](int audio_packets) {
      for (int i = 0; i < 6; ++i) {
        v.Frame(2000, video_pts, video_pts == start);
        video_pts += 33'333;
        WaitUntilAcknowledged(v);
      }
      for (int i = 0; i < audio_packets; ++i) {
        const auto packet = Payload(200, static_cast<std::uint32_t>(audio_pts));
        v.session->AudioFrame(packet, audio_pts);
        audio_pts += 20'000;
        v.Exchange();
      }
      WaitUntilAcknowledged(v);
      v.Advance(1000ms, 250ms);
    };

    second(6);
    Json::Value record = Records(v.calls).back();
    EXPECT_EQ(record["audioPlayoutReports"].asUInt64(), 6u);
    EXPECT_EQ(record["audioPlayoutLowMilliseconds"].asDouble(), 40.0);
    EXPECT_EQ(record["videoPlayoutLowMilliseconds"].asDouble(), 3.0);
    EXPECT_EQ(record["audioAcknowledged"].asInt(), 1);
    EXPECT_EQ(record["soundCatchUps"].asUInt64(), 0u);  // decided after the record was made

    // 40 ms to skip: the next two 20 ms packets are left out.
    const std::size_t sound_before = v.receiver.frames(1).size();
    second(8);
    ASSERT_TRUE(v.receiver.waitForFrames(1, sound_before + 6));
    record = Records(v.calls).back();
    EXPECT_EQ(record["soundCatchUps"].asUInt64(), 1u);
    EXPECT_EQ(record["audioSkippedForDelay"].asUInt64(), 2u);
    EXPECT_EQ(v.receiver.frames(1).size(), sound_before + 6);

    // That record and the next leave the sound alone; the one after tells
    // whether the catch-up helped, and only then may the next catch up again.
    second(6);
    v.receiver.setPlayoutDelayDelta(1, c.audio_delay_after_catch_up);
    second(6);
    v.receiver.setPlayoutDelayDelta(1, 40);
    second(6);
    second(6);
    EXPECT_EQ(Records(v.calls).back()["soundCatchUps"].asUInt64(), c.catch_ups_at_the_end);
    EXPECT_TRUE(v.calls.failures().empty());
  }
}

// Loss on a real clock: the record counts the retransmissions the receiver
// asked for.
TEST(SessionTelemetryTest, RetransmissionsMatchTheReceiversLosses) {
  SessionShape shape;
  shape.audio = false;
  VirtualSession v(shape);
  ASSERT_EQ(v.calls.count(kNegotiated), 1u);
  v.receiver.dropFirstArrival([](const CastReceiverSimulator::PacketInfo& packet) {
    return packet.streamIndex == 0 && (packet.frameId == 3 || packet.frameId == 7) && packet.packetId == 1;
  });
  const std::int64_t start = HostClockNow();
  for (int i = 0; i < 10; ++i) {
    if (i > 0) v.Advance(33ms);
    v.Frame(6000, start + i * 33'333, i == 0);
  }
  // Long enough for the NACKs, the resends and their acknowledgements.
  v.Advance(200ms);
  ASSERT_EQ(v.receiver.frames(0).size(), 10u);
  ASSERT_EQ(OnSenderThread(*v.session, [&] { return v.session->FramesInFlight(); }), 0);
  // A record made after everything was acknowledged.
  const std::size_t before = v.calls.count(kTelemetry);
  v.Advance(1000ms, 100ms);
  ASSERT_GT(v.calls.count(kTelemetry), before);
  const Json::Value record = Records(v.calls).back();
  EXPECT_EQ(record["acceptedFrames"].asUInt64(), 10u);
  // Each lost packet was asked for and sent again at least once (a NACK
  // repeated before the resend went out counts again).
  EXPECT_GE(record["retransmittedPackets"].asUInt64(), 2u);
  EXPECT_GE(v.receiver.retransmittedPacketsReceived(), 2u);
  EXPECT_EQ(record["udpSendErrors"].asUInt64(), 0u);
  EXPECT_GE(record["roundTripMilliseconds"].asDouble(), 0.0);
}

}  // namespace
}  // namespace pelo::testing
