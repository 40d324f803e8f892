/*
 * Tests the chain from raw session figures to the one-line JSON telemetry record. Age samples are
 * reduced to a median, a 95th percentile and a maximum, and receiver events to counts and playout
 * summaries; both kinds of result sit in TelemetryFigures, which TelemetryRecordText turns into
 * text. The record tests start from a bare session or from one with every optional figure set,
 * then change a few figures and compare the members written. Key order and number format are
 * checked on the raw text, values on the parsed JSON.
 */
#include "sender/native/telemetry_record.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pelo {
namespace {

using namespace std::chrono_literals;

// How a member's value must look in the text. The format test only separates real from the other
// two: cnt and integer both need a token without a decimal point or exponent.
enum class Type { cnt, integer, real };

// One expected member of the record. The table below is the full list the tests measure against,
// so a member added to the record needs a row there, and an entry in kAlways if it has no
// condition.
struct Member {
  const char* key;
  Type type;
};

// The record's members in the order they are built, with their JSON types.
const std::vector<Member> kMembers = {
    {"acceptedFrames", Type::cnt},
    {"acceptedKeyFrames", Type::cnt},
    {"encodingAdmissionEnabled", Type::integer},
    {"encodingAdmissionDeferrals", Type::cnt},
    {"acceptedKeyBytes", Type::cnt},
    {"acceptedDeltaBytes", Type::cnt},
    {"peakAcceptedKeyFrameBytes", Type::cnt},
    {"peakAcceptedDeltaFrameBytes", Type::cnt},
    {"queueDrops", Type::cnt},
    {"congestionDrops", Type::cnt},
    {"dependencyDrops", Type::cnt},
    {"payloadDrops", Type::cnt},
    {"keyframeRequests", Type::cnt},
    {"retransmittedPackets", Type::cnt},
    {"udpSendErrors", Type::cnt},
    {"inFlightFrames", Type::cnt},
    {"inFlightMilliseconds", Type::real},
    {"peakInFlightMilliseconds", Type::real},
    {"maxInFlightMilliseconds", Type::real},
    {"roundTripMilliseconds", Type::real},
    {"targetPlayoutDelayMilliseconds", Type::integer},
    {"receiverVideoPlayoutDelayMilliseconds", Type::integer},
    {"receiverAudioPlayoutDelayMilliseconds", Type::integer},
    {"negotiatedFrameRate", Type::integer},
    {"audioActive", Type::integer},
    {"audioAcknowledged", Type::integer},
    {"audioUnacknowledgedMilliseconds", Type::real},
    {"audioFrames", Type::cnt},
    {"audioDrops", Type::cnt},
    {"audioInFlightBudgetMilliseconds", Type::integer},
    {"offeredPlayoutDelayMilliseconds", Type::integer},
    {"referenceLeadMilliseconds", Type::integer},
    {"extraDelayMilliseconds", Type::real},
    {"extraDelayTargetMilliseconds", Type::integer},
    {"audioSkippedForDelay", Type::cnt},
    {"soundCatchUps", Type::cnt},
    {"soundRestarts", Type::cnt},
    {"adaptivePlayoutOffered", Type::integer},
    {"maxBurstBitsPerSecond", Type::integer},
    {"encoderLowLatency", Type::integer},
    {"referenceMode", Type::integer},
    {"mediaAnchorAgeMilliseconds", Type::real},
    {"mediaAnchorAudio", Type::integer},
    {"videoEnqueueAgeP50Milliseconds", Type::real},
    {"videoEnqueueAgeP95Milliseconds", Type::real},
    {"videoEnqueueAgeMaxMilliseconds", Type::real},
    {"keyFrameEnqueueAgeMaxMilliseconds", Type::real},
    {"audioEnqueueAgeP50Milliseconds", Type::real},
    {"audioEnqueueAgeMaxMilliseconds", Type::real},
    {"lateAtEnqueueFrames", Type::cnt},
    {"captureDeliveryP50Milliseconds", Type::real},
    {"captureDeliveryP95Milliseconds", Type::real},
    {"encoderP50Milliseconds", Type::real},
    {"encoderP95Milliseconds", Type::real},
    {"captureFrameRateCap", Type::integer},
    {"receiverEventLogStreams", Type::integer},
    {"receiverFrameEvents", Type::cnt},
    {"receiverFrameAckSentEvents", Type::cnt},
    {"receiverFrameDecodedEvents", Type::cnt},
    {"receiverFramePlayedOutEvents", Type::cnt},
    {"receiverPacketReceivedEvents", Type::cnt},
    {"audioPlayoutReports", Type::cnt},
    {"audioPlayoutMilliseconds", Type::real},
    {"audioPlayoutLowMilliseconds", Type::real},
    {"audioPlayoutHighMilliseconds", Type::real},
    {"videoPlayoutReports", Type::cnt},
    {"videoPlayoutMilliseconds", Type::real},
    {"videoPlayoutLowMilliseconds", Type::real},
    {"videoPlayoutHighMilliseconds", Type::real},
    {"sendQueueMilliseconds", Type::real},
    {"receiverMaxWidth", Type::integer},
    {"receiverMaxHeight", Type::integer},
    {"receiverMaxFrameRate", Type::real},
    {"receiverMaxBitRate", Type::integer},
    {"receiverDisplayWidth", Type::integer},
    {"receiverDisplayHeight", Type::integer},
    {"peakAcceptedFrameGapMilliseconds", Type::real},
    {"peakRecoveryMilliseconds", Type::real},
    {"estimatedBandwidthBitsPerSecond", Type::integer},
    {"acceptedFramesPerSecond", Type::real},
    {"acceptedBitsPerSecond", Type::real},
};

// Members written in every record, whatever the session's state.
const std::set<std::string> kAlways = {
    "acceptedFrames", "acceptedKeyFrames", "encodingAdmissionEnabled", "encodingAdmissionDeferrals",
    "acceptedKeyBytes", "acceptedDeltaBytes", "peakAcceptedKeyFrameBytes", "peakAcceptedDeltaFrameBytes",
    "queueDrops", "congestionDrops", "dependencyDrops", "payloadDrops", "keyframeRequests",
    "retransmittedPackets", "udpSendErrors", "inFlightFrames", "inFlightMilliseconds",
    "peakInFlightMilliseconds", "maxInFlightMilliseconds", "roundTripMilliseconds",
    "targetPlayoutDelayMilliseconds", "negotiatedFrameRate", "audioActive", "audioFrames", "audioDrops",
    "audioInFlightBudgetMilliseconds", "offeredPlayoutDelayMilliseconds", "referenceLeadMilliseconds",
    "extraDelayMilliseconds", "extraDelayTargetMilliseconds", "audioSkippedForDelay", "soundCatchUps",
    "soundRestarts", "adaptivePlayoutOffered", "lateAtEnqueueFrames", "receiverEventLogStreams",
    "sendQueueMilliseconds", "peakAcceptedFrameGapMilliseconds", "peakRecoveryMilliseconds",
    "estimatedBandwidthBitsPerSecond", "acceptedFramesPerSecond", "acceptedBitsPerSecond"};

// A session in full swing: every conditional member has its reason to be.
TelemetryFigures Everything() {
  TelemetryFigures f;
  f.accepted_frames = 300;
  // The time base for the rates, so it must not be zero here.
  f.elapsed = 1s;
  f.audio_sender = true;
  // audio_acknowledged stays unset, because the record gives the unacknowledged time only while
  // sound is still waiting to be acknowledged.
  f.audio_unacknowledged = 250ms;
  f.receiver_video_playout_delay_ms = 180;
  f.receiver_audio_playout_delay_ms = 190;
  f.max_burst_bits_per_second = 40'000'000;
  f.encoder_low_latency = true;
  // One optional supplies three members: referenceMode, mediaAnchorAgeMilliseconds and
  // mediaAnchorAudio. They appear and vanish together.
  f.anchor = TelemetryFigures::Anchor{true, 12ms, false};
  f.video_enqueue_age = AgeWindowFigures{1, 2, 3};
  // Median, 95th percentile and maximum, in that order. For key frames the record writes only the
  // maximum, and for audio it leaves out the 95th percentile.
  f.key_frame_enqueue_age = AgeWindowFigures{4, 5, 6};
  f.audio_enqueue_age = AgeWindowFigures{7, 8, 9};
  f.capture_delivery_p50_ms = 1.25;
  f.capture_delivery_p95_ms = 2.5;
  f.encoder_p50_ms = 3.75;
  // A whole number in a real member: it must still be written with a decimal point or exponent, or
  // the type check in the full-record test fails.
  f.encoder_p95_ms = 5;
  f.capture_frame_rate_cap = 30;
  ReceiverEventFigures events;
  // Report count, then sum, lowest and highest delay in microseconds. The record divides the sum
  // by the count: 90,000 / 3 is 30 ms.
  events.audio_playout = {3, 90'000, 10'000, 50'000};
  events.video_playout = {1, 120'000, 120'000, 120'000};
  f.receiver_events = events;
  f.receiver_limits = ReceiverLimitFigures{1920, 1080, 60, 20'000'000, 1920, 1080};
  return f;
}

// The members of a record text in their written order, each with its raw
// value token (the record holds no texts, arrays or nested objects).
std::vector<std::pair<std::string, std::string>> MembersOf(const std::string& text) {
  // Cuts the text by hand rather than parsing it, because a parsed object would lose the written
  // order, repeated keys and the exact number format. Splitting at commas works only while no
  // value contains one.
  std::vector<std::pair<std::string, std::string>> members;
  // EXPECT is used because the ASSERT macros need a function that returns void; a malformed text
  // is reported and the function goes on.
  EXPECT_TRUE(text.size() >= 2 && text.front() == '{' && text.back() == '}') << text;
  std::size_t at = 1;
  while (at < text.size() - 1) {
    std::size_t end = text.find(',', at);
    // The last member has no comma after it and ends just before the closing brace.
    if (end == std::string::npos) end = text.size() - 1;
    const std::string member = text.substr(at, end - at);
    const std::size_t colon = member.find("\":");
    EXPECT_TRUE(member.front() == '"' && colon != std::string::npos) << member;
    // The expectation above does not stop the function, so this leaves the loop before the missing
    // position is used to cut the strings.
    if (colon == std::string::npos) break;
    // For "a":1 the closing quote is at index 2: the key is the one character after the opening
    // quote, and the value starts two further on, past quote and colon.
    members.emplace_back(member.substr(1, colon - 1), member.substr(colon + 2));
    at = end + 1;
  }
  return members;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  std::string errors;
  // newCharReader hands over a raw pointer that the caller must delete, so the unique_ptr takes it
  // at once.
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

// A set hides both order and repetition, so this serves only the questions of presence; the
// full-record test compares the ordered list instead.
std::set<std::string> KeysOf(const std::string& text) {
  std::set<std::string> keys;
  for (const auto& [key, token] : MembersOf(text)) keys.insert(key);
  return keys;
}

TEST(TelemetryRecord, FullRecordHasEveryMemberOnceAscendingByKeyWithItsType) {
  std::optional<std::string> text = TelemetryRecordText(Everything());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find_first_of(" \n"), std::string::npos) << "compact";
  auto members = MembersOf(*text);
  // Equal length together with the key comparison at each position rules out missing, extra and
  // repeated members. It must hold before the loop, which indexes expected by position.
  ASSERT_EQ(members.size(), kMembers.size());
  std::vector<std::string> expected;
  for (const Member& m : kMembers) expected.emplace_back(m.key);
  // The table is in building order while the record is sorted by key, so the expectation is sorted
  // before comparing.
  std::sort(expected.begin(), expected.end());
  std::map<std::string, Type> types;
  for (const Member& m : kMembers) types[m.key] = m.type;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [key, token] = members[i];
    EXPECT_EQ(key, expected[i]) << "member " << i;
    // null has no point or exponent either, but it is what a real member holds when there is no
    // finite number, so it does not count as integral.
    const bool integral = token.find_first_of(".eE") == std::string::npos && token != "null";
    EXPECT_EQ(integral, types[key] != Type::real) << key << " written as " << token;
  }
}

TEST(TelemetryRecord, IdleSessionWithoutAudioWritesOnlyTheAlwaysMembers) {
  TelemetryFigures f;
  f.elapsed = 1s;
  f.receiver_audio_playout_delay_ms = 150;  // no audio frame sender: not reported
  // Given without an audio sender as well, so it must not bring its member into the record.
  f.audio_unacknowledged = 10ms;
  std::optional<std::string> text = TelemetryRecordText(f);
  ASSERT_TRUE(text);
  // Compares whole sets: a conditional member that slips in fails the test just as a missing one
  // does.
  EXPECT_EQ(KeysOf(*text), kAlways);
  Json::Value record = Parse(*text);
  EXPECT_EQ(record["audioActive"], 0);
  EXPECT_EQ(record["audioFrames"], 0);
  EXPECT_EQ(record["audioDrops"], 0);
  EXPECT_EQ(record["audioInFlightBudgetMilliseconds"], 0);
}

TEST(TelemetryRecord, ConditionalMembersFollowTheirConditions) {
  // Each case edits a full session and names what must remain and what must go. The absent list
  // has to be complete, because its length enters the count at the end of the loop.
  struct Case {
    const char* name;
    void (*change)(TelemetryFigures&);
    std::set<std::string> present;
    std::set<std::string> absent;
  };
  const Case cases[] = {
      {"audio acknowledged",
       [](TelemetryFigures& f) { f.audio_acknowledged = true; },
       {"audioAcknowledged"},
       {"audioUnacknowledgedMilliseconds"}},
      {"no audio accepted yet",
       [](TelemetryFigures& f) { f.audio_unacknowledged.reset(); },
       {"audioAcknowledged"},
       {"audioUnacknowledgedMilliseconds"}},
      {"capture gave only its delivery median, no cap",
       [](TelemetryFigures& f) {
         // A negative percentile stands for no measurement and drops its member; the delivery
         // median keeps its value and stays.
         f.capture_delivery_p95_ms = f.encoder_p50_ms = f.encoder_p95_ms = -1;
         // A cap of 0 means none is set, so the member is left out rather than written as 0.
         f.capture_frame_rate_cap = 0;
       },
       {"captureDeliveryP50Milliseconds"},
       {"captureDeliveryP95Milliseconds", "encoderP50Milliseconds", "encoderP95Milliseconds",
        "captureFrameRateCap"}},
      {"no played-out events this second",
       [](TelemetryFigures& f) { f.receiver_events->audio_playout = f.receiver_events->video_playout = {}; },
       {"receiverFrameEvents", "receiverPacketReceivedEvents"},
       {"audioPlayoutReports", "audioPlayoutMilliseconds", "audioPlayoutLowMilliseconds",
        "audioPlayoutHighMilliseconds", "videoPlayoutReports", "videoPlayoutMilliseconds",
        "videoPlayoutLowMilliseconds", "videoPlayoutHighMilliseconds"}},
      {"no statistics collector",
       [](TelemetryFigures& f) { f.receiver_events.reset(); },
       {"receiverEventLogStreams"},
       {"receiverFrameEvents", "receiverFrameAckSentEvents", "receiverFrameDecodedEvents",
        "receiverFramePlayedOutEvents", "receiverPacketReceivedEvents", "audioPlayoutReports",
        "audioPlayoutMilliseconds", "audioPlayoutLowMilliseconds", "audioPlayoutHighMilliseconds",
        "videoPlayoutReports", "videoPlayoutMilliseconds", "videoPlayoutLowMilliseconds",
        "videoPlayoutHighMilliseconds"}},
      {"windows without samples, no anchor yet",
       [](TelemetryFigures& f) {
         // The key frame window keeps its samples, so its maximum must survive although the window
         // for all video frames is empty.
         f.video_enqueue_age.reset();
         f.audio_enqueue_age.reset();
         f.anchor.reset();
       },
       {"keyFrameEnqueueAgeMaxMilliseconds", "lateAtEnqueueFrames"},
       {"videoEnqueueAgeP50Milliseconds", "videoEnqueueAgeP95Milliseconds", "videoEnqueueAgeMaxMilliseconds",
        "audioEnqueueAgeP50Milliseconds", "audioEnqueueAgeMaxMilliseconds", "referenceMode",
        "mediaAnchorAgeMilliseconds", "mediaAnchorAudio"}},
  };
  for (const Case& c : cases) {
    // Starts afresh for each case, so one case's change cannot leak into the next.
    TelemetryFigures f = Everything();
    c.change(f);
    std::optional<std::string> text = TelemetryRecordText(f);
    ASSERT_TRUE(text) << c.name;
    std::set<std::string> keys = KeysOf(*text);
    for (const std::string& key : c.present) EXPECT_TRUE(keys.count(key)) << c.name << ": " << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(keys.count(key)) << c.name << ": " << key;
    // The full count less the absent members must be left. Without the statistics collector 13
    // members go, so the record must be exactly 13 shorter than the table.
    EXPECT_EQ(keys.size() + c.absent.size(), kMembers.size()) << c.name << ": nothing else changes";
  }
}

TEST(TelemetryRecord, FiguresAreConvertedClampedAndAveraged) {
  TelemetryFigures f = Everything();
  f.accepted_frames = 130;
  // Rates cover only what came after the base: 130 - 100 leaves 30 frames.
  f.accepted_frames_base = 100;
  f.accepted_key_bytes = 200'000;
  f.accepted_delta_bytes = 50'000;
  // Key and delta bytes are added before the base is taken off: 200,000 + 50,000 - 125,000 leaves
  // 125,000 bytes.
  f.accepted_bytes_base = 125'000;
  f.elapsed = 1500ms;
  f.in_flight = 1500us;
  f.round_trip = 12'345us;
  // Goes to an integer member, so the part below a millisecond is cut off, not rounded: 12.999 ms
  // becomes 12. The two durations above go to real members and keep their fractions.
  f.audio_in_flight_budget = 12'999us;
  // Beyond the 32-bit range, as is the negative figure below. Each must stop at the nearest limit
  // instead of wrapping round to an unrelated number.
  f.estimated_bandwidth_bits_per_second = 5'000'000'000;
  f.max_burst_bits_per_second = -5'000'000'000;
  // Counts are not clamped to 32 bits: the largest 64-bit value has to come back unchanged.
  f.udp_send_errors = std::numeric_limits<std::uint64_t>::max();
  // JSON has no way to write a NaN, so the value comes out as null.
  f.receiver_limits->max_frame_rate = std::nan("");
  Json::Value r = Parse(*TelemetryRecordText(f));

  EXPECT_DOUBLE_EQ(r["acceptedFramesPerSecond"].asDouble(), 20.0);     // 30 frames in 1.5 s
  EXPECT_DOUBLE_EQ(r["acceptedBitsPerSecond"].asDouble(), 666'666.666666666666);  // 125000 B × 8 ÷ 1.5 s
  EXPECT_DOUBLE_EQ(r["inFlightMilliseconds"].asDouble(), 1.5);
  EXPECT_DOUBLE_EQ(r["roundTripMilliseconds"].asDouble(), 12.345);
  EXPECT_EQ(r["audioInFlightBudgetMilliseconds"], 12);
  EXPECT_EQ(r["estimatedBandwidthBitsPerSecond"], std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(r["maxBurstBitsPerSecond"], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r["udpSendErrors"].asUInt64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(r["receiverMaxFrameRate"].isNull());
  EXPECT_TRUE(r.isMember("receiverMaxFrameRate"));
  // Played-out delays 10, 30 and 50 ms.
  EXPECT_EQ(r["audioPlayoutReports"], 3);
  EXPECT_DOUBLE_EQ(r["audioPlayoutMilliseconds"].asDouble(), 30);
  EXPECT_DOUBLE_EQ(r["audioPlayoutLowMilliseconds"].asDouble(), 10);
  EXPECT_DOUBLE_EQ(r["audioPlayoutHighMilliseconds"].asDouble(), 50);
  // A single report, so its one delay of 120,000 µs is the average as well.
  EXPECT_DOUBLE_EQ(r["videoPlayoutMilliseconds"].asDouble(), 120);
}

TEST(TelemetryRecord, ZeroTimeBaseGivesNoRate) {
  TelemetryFigures f = Everything();
  // Nothing can be divided by a zero time base; both rates must read back as null, not as infinity
  // or 0.
  f.elapsed = 0us;
  Json::Value r = Parse(*TelemetryRecordText(f));
  EXPECT_TRUE(r["acceptedFramesPerSecond"].isNull());
  EXPECT_TRUE(r["acceptedBitsPerSecond"].isNull());
}

}  // namespace
}  // namespace pelo

namespace pelo {
namespace {

TEST(AgeSamples, PercentilesMaximumAndWhatIsLeftOut) {
  std::vector<double> hundred;
  // Descending, so the percentiles come out right only if the window sorts its samples.
  for (int i = 99; i >= 0; --i) hundred.push_back(i);  // added in descending order
  std::vector<double> beyondStored;
  // The first 128 samples are 1 and the other 72 run from 1628 to 1699. The percentiles are
  // expected to stay at 1 because they come from the stored early samples, while the maximum also
  // follows the later ones.
  for (int i = 0; i < 200; ++i) beyondStored.push_back(i < 128 ? 1.0 : 1500.0 + i);
  struct Case {
    const char* name;
    // The lowest age the window accepts. With 0 a sample of -1 is dropped; with -600 the sample
    // -500 is kept and -700 dropped.
    double floor;
    std::vector<double> ages;
    std::optional<AgeWindowFigures> expected;
  };
  // Percentiles are picked from the sorted samples, not interpolated: of 10, 20 and 30 the median
  // is 20 and P95 is 30, and of 0 to 99 the median is 50. The ceiling of 2000 is itself accepted,
  // 2000.5 is not.
  const Case cases[] = {
      {"one sample", 0, {42}, AgeWindowFigures{42, 42, 42}},
      {"three samples", 0, {30, 10, 20}, AgeWindowFigures{20, 30, 30}},
      {"a hundred samples: P95 at index 95", 0, hundred, AgeWindowFigures{50, 95, 99}},
      {"maximum beyond the stored samples", 0, beyondStored, AgeWindowFigures{1, 1, 1699}},
      {"too old, negative or not a number", 0, {2000.5, -1, std::nan("")}, std::nullopt},
      {"the ceiling itself", 0, {2000}, AgeWindowFigures{2000, 2000, 2000}},
      {"audio ages may be negative", -600, {-500, -700}, AgeWindowFigures{-500, -500, -500}},
      {"nothing added", 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    AgeSamples window(c.floor);
    for (double age : c.ages) window.Add(age);
    std::optional<AgeWindowFigures> figures = window.Take();
    // An assertion, because the comparisons below dereference both optionals. A window that kept
    // no sample gives no figures at all, not zeros.
    ASSERT_EQ(figures.has_value(), c.expected.has_value()) << c.name;
    if (figures) {
      EXPECT_EQ(figures->p50_ms, c.expected->p50_ms) << c.name;
      EXPECT_EQ(figures->p95_ms, c.expected->p95_ms) << c.name;
      EXPECT_EQ(figures->max_ms, c.expected->max_ms) << c.name;
    }
    // Take also clears the window, so a second call without new samples finds nothing.
    EXPECT_FALSE(window.Take()) << c.name << ": emptied by the record";
  }
}

TEST(AgeSamples, EmptiedWindowStartsAgainWithItsFloor) {
  AgeSamples audio(-600);
  audio.Add(100);
  // Called only to empty the window; the sample of 100 must leave no trace in the next figures.
  audio.Take();
  // Tells several faults apart: a floor that fell back to 0 would drop this sample, and a maximum
  // that stayed at 100 or restarted at 0 would hide it.
  audio.Add(-550);
  std::optional<AgeWindowFigures> figures = audio.Take();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->max_ms, -550) << "the maximum restarts with the first sample";
  EXPECT_EQ(figures->p50_ms, -550);
}

}  // namespace
}  // namespace pelo

namespace pelo {
namespace {

using streaming::cast::FrameEvent;
using streaming::cast::PacketEvent;
using streaming::cast::StatisticsEventType;
using streaming::cast::StreamType;

FrameEvent ReceiverFrameEvent(StatisticsEventType type, StreamType stream, std::chrono::milliseconds delay = {}) {
  FrameEvent event;
  event.type = type;
  event.media_type = stream;
  event.delay_delta = delay;
  // A set receive time is what marks an event as the receiver's; here its presence matters, not
  // its value.
  event.received = streaming::Clock::time_point(1s);
  return event;
}

TEST(ReceiverEvents, CountsOnlyTheReceiversEventsAndSummarisesPlayoutPerStream) {
  std::vector<FrameEvent> frames = {
      ReceiverFrameEvent(StatisticsEventType::kFrameAckSent, StreamType::kVideo),
      ReceiverFrameEvent(StatisticsEventType::kFrameAckSent, StreamType::kAudio),
      ReceiverFrameEvent(StatisticsEventType::kFrameDecoded, StreamType::kVideo),
      ReceiverFrameEvent(StatisticsEventType::kFramePlayedOut, StreamType::kAudio, 30ms),
      ReceiverFrameEvent(StatisticsEventType::kFramePlayedOut, StreamType::kAudio, 10ms),
      ReceiverFrameEvent(StatisticsEventType::kFramePlayedOut, StreamType::kAudio, 50ms),
      ReceiverFrameEvent(StatisticsEventType::kFramePlayedOut, StreamType::kVideo, -5ms),
      ReceiverFrameEvent(StatisticsEventType::kFrameEncoded, StreamType::kVideo),  // counted in all types only
  };
  // Played out with a 900 ms delay, so counting it by mistake would show in the video average as
  // well as in the totals.
  FrameEvent own = ReceiverFrameEvent(StatisticsEventType::kFramePlayedOut, StreamType::kVideo, 900ms);
  own.received.reset();  // the sender's own event, not the receiver's
  frames.push_back(own);
  std::vector<PacketEvent> packets(4);
  for (PacketEvent& packet : packets) {
    packet.type = StatisticsEventType::kPacketReceived;
    packet.received = streaming::Clock::time_point(1s);
  }
  // Of the four packets the first two count: this one has no receive time, and the one changed
  // next is of another type.
  packets[3].received.reset();
  packets[2].type = StatisticsEventType::kPacketRetransmitted;

  ReceiverEventFigures figures = SummariseReceiverEvents(frames, packets);
  // Eight events come from the receiver, including the encoded one, which no narrower counter
  // takes up. The ninth, the sender's own, is left out.
  EXPECT_EQ(figures.frame_events, 8u);
  EXPECT_EQ(figures.ack_sent, 2u);
  EXPECT_EQ(figures.decoded, 1u);
  // Three audio events and one video event; this total covers both streams, while the delays are
  // summarised for each separately.
  EXPECT_EQ(figures.played_out, 4u);
  EXPECT_EQ(figures.packets_received, 2u);

  // Passes the summary on to the record, which checks that both sides agree on units and on
  // dividing the sum by the count.
  TelemetryFigures f;
  f.elapsed = 1s;
  f.receiver_events = figures;
  Json::Value r = Parse(*TelemetryRecordText(f));
  EXPECT_EQ(r["audioPlayoutReports"], 3);
  // (30 + 10 + 50) / 3 is 30 ms. The delays were listed out of order, so low and high cannot
  // simply be the first and last.
  EXPECT_DOUBLE_EQ(r["audioPlayoutMilliseconds"].asDouble(), 30);
  EXPECT_DOUBLE_EQ(r["audioPlayoutLowMilliseconds"].asDouble(), 10);
  EXPECT_DOUBLE_EQ(r["audioPlayoutHighMilliseconds"].asDouble(), 50);
  EXPECT_EQ(r["videoPlayoutReports"], 1);
  // A negative delay is kept as it is, not raised to 0.
  EXPECT_DOUBLE_EQ(r["videoPlayoutMilliseconds"].asDouble(), -5);
}

}  // namespace
}  // namespace pelo
