/*
 * Drives a frame sender with frames and receiver feedback on a clock the tests move, then checks
 * result codes, packets sent and observer notices. Enqueue puts a frame in flight, Flush and
 * Advance collect what goes out, and Deliver hands in a feedback packet, which can free frames,
 * ask for packets again or update the round trip. In CastFeedback a loss names a frame, a packet
 * and a bitmask of the packets after it, while the first ack bit stands for the frame two after
 * the checkpoint. State carries over within a test, so step order decides the expected values.
 */
#include "sender/native/sender_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "frame_sender_fixture.h"

namespace pelo::streaming::cast::testing {
namespace {

using namespace std::chrono_literals;

SessionConfig WithInFlightLimit(std::chrono::milliseconds limit) {
  SessionConfig config = VideoConfig();
  config.max_in_flight_duration = limit;
  return config;
}

TEST_F(FrameSenderTest, HoldsFramesZeroTo119UntilACheckpointFreesASlot) {
  EXPECT_TRUE(sender_->NeedsKeyFrame());
  EXPECT_EQ(sender_->GetNextFrameId(), 0);
  EXPECT_EQ(sender_->GetInFlightMediaDuration(90000), 0us);
  EXPECT_EQ(sender_->GetLastRtpTimestamp(), 0);
  std::vector<std::uint8_t> buffer(100);
  // A sender report pairs an RTP timestamp with a reference time, which only an enqueued frame
  // supplies, so before the first frame there is none to send.
  EXPECT_TRUE(sender_->GetRtcpPacketForImmediateSend(now(), buffer).empty());

  for (FrameId id = 0; id < 120; ++id) ASSERT_EQ(Enqueue(id, id == 0), Sender::OK) << id;
  EXPECT_FALSE(sender_->NeedsKeyFrame());
  EXPECT_EQ(Enqueue(120), Sender::REACHED_ID_SPAN_LIMIT);
  EXPECT_EQ(sender_->GetNextFrameId(), 120);
  EXPECT_EQ(sender_->GetInFlightFrameCount(), 120);
  EXPECT_EQ(sender_->GetLastRtpTimestamp(), 3000 * 119);

  // Checkpoint 0 frees one slot; frames 1 to 120 then fill all 120 again, so 121 has to wait.
  Deliver(CastFeedback(0, 200));
  EXPECT_EQ(observer_.calls, std::vector<std::string>{"canceled 0 in_flight=119"});
  EXPECT_EQ(Enqueue(120), Sender::OK);
  EXPECT_EQ(Enqueue(121), Sender::REACHED_ID_SPAN_LIMIT);
  EXPECT_EQ(sender_->GetInFlightFrameCount(), 120);
}

TEST_F(FrameSenderTest, MaximumInFlightDurationFollowsTheRoundTripRule) {
  struct Case {
    int target_ms;
    Clock::duration round_trip;
    std::optional<int> configured_ms;
    Clock::duration expected;
  };
  // The cases fit twice the round trip, kept between 66 ms and a third of the target delay. With a
  // 400 ms target, 40 ms gives 80 ms, while 20 ms gives 40 ms and is raised to 66 ms; with 200 ms,
  // 2 x 50 ms is cut to 66.666 ms.
  const Case cases[] = {
      {200, 0us, {}, 66'000us},       // no measurement
      {200, 50ms, {}, 66'666us},
      {400, 40ms, {}, 80'000us},
      {400, 20ms, {}, 66'000us},
      {150, 100ms, {}, 66'000us},     // a third of 150 ms is raised to 66 ms
      {200, 50ms, 100, 100'000us},    // a configured limit wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_ms);
    SessionConfig config = VideoConfig();
    config.target_playout_delay = std::chrono::milliseconds(c.target_ms);
    if (c.configured_ms) config.max_in_flight_duration = std::chrono::milliseconds(*c.configured_ms);
    // A new sender for each case, because only a sender's first measurement is taken as it is;
    // later ones are smoothed into the old value.
    Recreate(config);
    ASSERT_EQ(Enqueue(0, true), Sender::OK);
    if (c.round_trip > 0us) MeasureRoundTrip(c.round_trip);
    EXPECT_EQ(sender_->GetCurrentRoundTripTime(), c.round_trip);
    EXPECT_EQ(sender_->GetMaxInFlightMediaDuration(), c.expected);
  }
}

// FrameSenderTest's default setup takes frames spanning nearly four seconds, so VideoConfig() is
// passed in to bring the 66 ms limit into play.
class FrameSenderRoundTripRule : public FrameSenderTest {
 protected:
  FrameSenderRoundTripRule() : FrameSenderTest(VideoConfig()) {}
};

TEST_F(FrameSenderRoundTripRule, RefusesFramesBeyondTheInFlightLimitWithOneWarning) {
  ASSERT_EQ(Enqueue(0, true, 3000, 1000), Sender::OK);
  // 5,940 ticks at 90 kHz are exactly 66 ms: still accepted.
  EXPECT_EQ(sender_->GetInFlightMediaDuration(1000 + 5940), 66'000us);
  ASSERT_EQ(Enqueue(1, false, 3000, 1000 + 5940), Sender::OK);
  ::testing::internal::CaptureStderr();
  // The span runs from the oldest frame in flight to the new one: 5,941 ticks / 90 are 66.011 ms,
  // one tick over.
  EXPECT_EQ(Enqueue(2, false, 3000, 1000 + 5941), Sender::MAX_DURATION_IN_FLIGHT);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Pelorin] MAX_DURATION_IN_FLIGHT check failed: frame_id=2, in_flight_duration=66011µs, "
            "max_duration=66000µs, target_playout_delay=200ms, round_trip_time=0µs, SSRC=73412\n");
  EXPECT_EQ(sender_->GetNextFrameId(), 2);
  EXPECT_EQ(sender_->GetInFlightFrameCount(), 2);
}

class FrameSenderWithLimit : public FrameSenderTest {
 protected:
  FrameSenderWithLimit() : FrameSenderTest(WithInFlightLimit(100ms)) {}
};

TEST_F(FrameSenderWithLimit, ConfiguredLimitAndTheIndividuallyAcknowledgedOldestFrame) {
  ASSERT_EQ(Enqueue(0, true, 3000, 0), Sender::OK);
  ASSERT_EQ(Enqueue(1, false, 3000, 2250), Sender::OK);
  ASSERT_EQ(Enqueue(2, false, 3000, 4500), Sender::OK);
  ASSERT_EQ(Enqueue(3, false, 3000, 9000), Sender::OK);
  EXPECT_EQ(Enqueue(4, false, 3000, 9001), Sender::MAX_DURATION_IN_FLIGHT);  // 100.011 ms
  Flush();
  Deliver(CastFeedback(0, 200));
  // A late feedback packet (checkpoint -1) acknowledges frame 1, the frame
  // right after our checkpoint, individually: the measure moves to frame 2.
  observer_.calls.clear();
  // With checkpoint -1 the first ack bit means frame 1. The older checkpoint doesn't move the
  // sender's back from 0.
  Deliver(CastFeedback(-1, 200, {}, {0x01}));
  EXPECT_EQ(observer_.calls, std::vector<std::string>{"canceled 1 in_flight=2"});
  // Counted from frame 2: 9001 - 4500 = 4501 ticks, or 50.011 ms. From frame 1 it would still be
  // 75 ms.
  EXPECT_EQ(sender_->GetInFlightMediaDuration(9001), 50'011us);
  EXPECT_EQ(Enqueue(4, false, 3000, 4500 + 9000), Sender::OK);
  EXPECT_EQ(Enqueue(5, false, 3000, 4500 + 9001), Sender::MAX_DURATION_IN_FLIGHT);
}

TEST_F(FrameSenderTest, TimestampsRoundingToOneRtpTimestampDropTheLaterFrame) {
  ASSERT_EQ(Enqueue(0, true, 3000, 0), Sender::OK);
  ASSERT_EQ(Enqueue(1, false, 3000, 3000), Sender::OK);
  // PAYLOAD_TOO_LARGE is the answer to each bad frame here, whatever the reason: an RTP timestamp
  // that doesn't increase, a skipped id or an empty payload. None of them uses up id 2.
  EXPECT_EQ(Enqueue(2, false, 3000, 3000), Sender::PAYLOAD_TOO_LARGE);
  EXPECT_EQ(Enqueue(2, false, 3000, 2999), Sender::PAYLOAD_TOO_LARGE);
  // Nor do other caller mistakes end the process.
  EXPECT_EQ(Enqueue(5, false, 3000, 9000), Sender::PAYLOAD_TOO_LARGE);
  EXPECT_EQ(Enqueue(2, false, 0, 6000), Sender::PAYLOAD_TOO_LARGE);
  EXPECT_EQ(sender_->GetNextFrameId(), 2);
  EXPECT_EQ(Enqueue(2, false, 3000, 6000), Sender::OK);
}

TEST_F(FrameSenderTest, SenderReportReferenceTimeNeverMovesBackwards) {
  const Clock::time_point t0 = now();
  for (FrameId id = 0; id <= 4; ++id) ASSERT_EQ(Enqueue(id, id == 0, 1000, 3000 * id, t0 + 33ms * id), Sender::OK);
  // Frame 5 stands for an earlier instant than frame 4.
  ASSERT_EQ(Enqueue(5, false, 1000, 15000, t0 + 100ms), Sender::OK);
  EXPECT_EQ(sender_->GetLastRtpTimestamp(), 15000);
  std::vector<std::uint8_t> buffer(100);
  const Clock::time_point send_time = t0 + 132ms + 10ms;
  // The reference time stays at frame 4's 132 ms, so 10 ms have passed. Taken from frame 5's 100
  // ms, 42 ms would add 3,780 ticks instead of 900.
  const ByteBuffer report = sender_->GetRtcpPacketForImmediateSend(send_time, buffer);
  ASSERT_EQ(report.size(), 28u);
  // RTP time extrapolated from frame 4's reference time with frame 5's
  // timestamp: 15000 + 10 ms at 90 kHz.
  EXPECT_EQ(ReadBigEndian32(&report[16]), 15000u + 900);
}

TEST_F(FrameSenderTest, SenderReportGoesAheadOfTheMediaUntilARoundTripIsKnown) {
  ASSERT_EQ(Enqueue(0, true, 5000), Sender::OK);
  auto sent = Flush();
  ASSERT_EQ(sent.size(), 5u);  // a report, then 4 packets
  EXPECT_TRUE(sent[0].is_rtcp());
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_FALSE(sent[i].is_rtcp());

  runner_.AdvanceClock(33ms);
  environment_.sent.clear();
  ASSERT_EQ(Enqueue(1, false, 1000), Sender::OK);
  sent = Flush();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].is_rtcp());

  MeasureRoundTrip(20ms);
  ASSERT_EQ(sender_->GetCurrentRoundTripTime(), 20ms);
  ASSERT_EQ(Enqueue(2, false, 1000), Sender::OK);
  sent = Flush();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].is_rtcp());
}

TEST_F(FrameSenderTest, KickStartsTheNewestFrameUntilTheReceiverNamesIt) {
  struct Case {
    Clock::duration round_trip;
    Clock::duration interval;  // max(target / 20, 2 x round trip)
  };
  // Twice 3 ms is below a twentieth of the 200 ms target, so 10 ms holds; twice 20 ms is above it
  // and gives 40 ms.
  for (const Case& c : {Case{0us, 10ms}, Case{3ms, 10ms}, Case{20ms, 40ms}}) {
    SCOPED_TRACE(c.round_trip.count());
    Recreate(RoomyVideoConfig());
    Flush();
    // Measuring needs a frame to report on; acknowledging it afterwards leaves the frame enqueued
    // next as the only one outstanding.
    if (c.round_trip > 0us) {
      ASSERT_EQ(Enqueue(0, true, 100), Sender::OK);
      MeasureRoundTrip(c.round_trip);
      Deliver(CastFeedback(0, 200));
    }
    const FrameId id = sender_->GetNextFrameId();
    ASSERT_EQ(Enqueue(id, id == 0, 3000), Sender::OK);
    std::vector<CapturingEnvironment::Sent> rtp;
    for (const auto& s : Flush()) if (!s.is_rtcp()) rtp.push_back(s);
    ASSERT_EQ(rtp.size(), 3u);
    // Intervals count from the frame's last packet, and each repeat sends that packet, id 2,
    // again. Nothing but reports may go out one microsecond earlier.
    const Clock::time_point last_send = rtp.back().when;
    for (int repeat = 1; repeat <= 3; ++repeat) {
      auto sent = Advance(c.interval - 1us);
      for (const auto& s : sent) EXPECT_TRUE(s.is_rtcp());
      sent = Advance(1us);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].when, last_send + repeat * c.interval);
      EXPECT_EQ(sent[0].packet_id(), 2);
      EXPECT_EQ(sent[0].frame_byte(), id & 0xFF);
    }
    // A NACK shows the receiver knows the frame: no more kick-starts.
    Deliver(CastFeedback(id - 1, 200, {{static_cast<int>(id), 0, 0}}));
    // Packet 0 may go out again in answer to the NACK; packet 2 would mean the kick-start is still
    // running.
    for (const auto& s : Advance(1s)) EXPECT_TRUE(s.is_rtcp() || s.packet_id() == 0);
    EXPECT_EQ(sender_->GetRtpResumeTime(), SenderPacketRouter::kNever);
  }
}

TEST_F(FrameSenderTest, FeedbackNamingTheNewestFrameWithdrawsTheKickStartWakeUp) {
  ASSERT_EQ(Enqueue(0, true, 3000), Sender::OK);
  Flush();
  // Planned: the kick-start one twentieth of the 200 ms target later.
  EXPECT_EQ(runner_.NextDelayedTaskDue(), now() + 10ms);
  Deliver(CastFeedback(0, 200));
  // Only the next sender report is left to wake for.
  EXPECT_EQ(runner_.NextDelayedTaskDue(), now() + SenderPacketRouter::kRtcpReportInterval);
  EXPECT_EQ(runner_.delayed_task_count(), 1u);
}

// 3 packets x 1452 bytes x 8 bits x 100 intervals a second make 3,484,800 bit/s, with 1000 on top
// as a margin.
class FrameSenderPacing : public FrameSenderTest {
 protected:
  // Three full packets per 10 ms.
  FrameSenderPacing() : FrameSenderTest(RoomyVideoConfig(), 3 * 1452 * 8 * 100 + 1000) {}
};

TEST_F(FrameSenderPacing, BurstBudgetComesBackOnAFixedTenMillisecondGrid) {
  ASSERT_EQ(router_.max_packets_per_burst(), 3);
  const Clock::time_point start = now();
  std::vector<Clock::duration> sent;  // RTP send times since the first burst
  auto take = [&](const std::vector<CapturingEnvironment::Sent>& batch) {
    for (const auto& s : batch) {
      if (!s.is_rtcp()) sent.push_back(s.when - start);
    }
  };
  // Five packets per frame.
  ASSERT_EQ(Enqueue(0, true, 7000), Sender::OK);
  take(Flush());
  take(Advance(13ms));
  // Frame 1 comes at 13 ms, in the interval begun at 10 ms, where frame 0 has used two of three
  // packets: one goes now, three at 20 ms and the last at 30 ms.
  ASSERT_EQ(Enqueue(1, false, 7000), Sender::OK);
  take(Flush());
  take(Advance(17ms));
  Deliver(CastFeedback(1, 200));  // the receiver has both: no kick-start
  take(Advance(7ms));
  // At 37 ms the interval from 30 ms has two packets left, and the other three go at 40 ms.
  ASSERT_EQ(Enqueue(2, false, 7000), Sender::OK);
  take(Flush());
  take(Advance(10ms));
  Deliver(CastFeedback(2, 200));
  // A frame at 55 ms shares the interval that began at 50 ms.
  take(Advance(8ms));
  ASSERT_EQ(Enqueue(3, false, 7000), Sender::OK);
  take(Flush());
  // Ends at 65 ms, before frame 3's kick-start would be due at 70 ms.
  take(Advance(10ms));
  const std::vector<Clock::duration> expected = {0ms,  0ms,  0ms,  10ms, 10ms, 13ms, 20ms, 20ms,
                                                 20ms, 30ms, 37ms, 37ms, 40ms, 40ms, 40ms, 55ms,
                                                 55ms, 55ms, 60ms, 60ms};
  EXPECT_EQ(sent, expected);
}

TEST_F(FrameSenderTest, NacksMarkOnlyPacketsSentAtLeastOneRoundTripBefore) {
  ASSERT_EQ(Enqueue(0, true, 100), Sender::OK);
  MeasureRoundTrip(20ms);
  Deliver(CastFeedback(0, 200));
  observer_.calls.clear();
  // Frames 1 and 2, 3 packets each, sent 15 ms apart; the NACKs arrive 10 ms
  // after frame 2, so only frame 1 went out at least one round trip before.
  const std::size_t three_packets = 2 * (router_.max_packet_size() - 19) + 10;
  ASSERT_EQ(Enqueue(1, false, three_packets), Sender::OK);
  ASSERT_EQ(Flush().size(), 3u);
  runner_.AdvanceClock(15ms);
  ASSERT_EQ(Enqueue(2, false, three_packets), Sender::OK);
  ASSERT_EQ(Flush().size(), 3u);
  // Frame 1 is now 25 ms old and frame 2 is 10 ms old, against a round trip of 20 ms.
  runner_.AdvanceClock(10ms);

  // A loss is {frame, packet, bitmask}. Bit 1 after packet 0 means packet 2, so the bitmask case
  // resends 0 and 2; the next case asks for all of frame 1 (0xFFFF) and gets only packet 1,
  // because the other two have just gone out.
  struct Case {
    const char* name;
    std::vector<std::array<int, 3>> losses;
    std::vector<std::string> calls;
    std::vector<int> resent;
  };
  // In order: each retransmission is a fresh send for the cases after it.
  const std::vector<Case> cases = {
      {"recent packets only", {{2, 1, 0}, {2, 2, 0}}, {}, {}},
      {"packet beyond the frame", {{1, 9, 0}}, {}, {}},
      {"frame never sent", {{7, 0, 0}}, {}, {}},
      {"bitmask", {{1, 0, 0b10}}, {"retransmitted 2"}, {0, 2}},
      {"whole frame and a recent packet", {{1, 0xFFFF, 0}, {2, 0, 0}}, {"retransmitted 1"}, {1}},
      {"whole frame just resent", {{1, 0xFFFF, 0}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.calls.clear();
    ::testing::internal::CaptureStderr();
    Deliver(CastFeedback(0, 200, c.losses));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(observer_.calls, c.calls);
    std::vector<int> resent;
    for (const auto& p : Flush()) if (!p.is_rtcp()) resent.push_back(p.packet_id());
    EXPECT_EQ(resent, c.resent);
    if (std::string(c.name) == "packet beyond the frame") {
      EXPECT_EQ(log, "[Pelorin] Ignoring NACK for packet that doesn't exist in frame 1: 9\n");
    }
  }
}

TEST_F(FrameSenderTest, FreedPayloadBuffersServeLaterFramesNeverOnesInFlight) {
  // Frames of several sizes; frame 1 stays in flight while frames 0, 2 and 3
  // are acknowledged and frames 4 and 5 take over the buffers they freed.
  const std::size_t sizes[] = {5000, 3000, 700, 9000, 12000, 400};
  for (FrameId id = 0; id <= 3; ++id) ASSERT_EQ(Enqueue(id, id == 0, sizes[id]), Sender::OK);
  std::vector<CapturingEnvironment::Sent> first_sends;
  for (auto& p : Flush()) if (!p.is_rtcp() && p.frame_byte() == 1) first_sends.push_back(std::move(p));
  ASSERT_FALSE(first_sends.empty());
  // Ack bits 0 and 1 stand for frames 2 and 3, which skips frame 1.
  Deliver(CastFeedback(0, 200, {}, {0x03}));
  // Frame 4 is larger than any freed payload and frame 5 smaller than all of them, so reuse has to
  // work with both growing and shrinking.
  for (FrameId id = 4; id <= 5; ++id) ASSERT_EQ(Enqueue(id, false, sizes[id]), Sender::OK);
  std::map<int, std::size_t> payload_bytes;
  for (const auto& p : Flush()) if (!p.is_rtcp()) payload_bytes[p.frame_byte()] += p.bytes.size() - 19;
  EXPECT_EQ(payload_bytes, (std::map<int, std::size_t>{{4, sizes[4]}, {5, sizes[5]}}));

  // Resending all of frame 1 reads its stored payload again; had frames 4 or 5 been written into
  // its buffer, the bytes would differ from the first sends.
  Deliver(CastFeedback(0, 200, {{1, 0xFFFF, 0}}));
  std::vector<CapturingEnvironment::Sent> resent;
  for (auto& p : Flush()) if (!p.is_rtcp()) resent.push_back(std::move(p));
  ASSERT_EQ(resent.size(), first_sends.size());
  for (std::size_t i = 0; i < resent.size(); ++i) {
    SCOPED_TRACE(i);
    // All but the sequence number, which each send takes anew.
    EXPECT_TRUE(std::equal(resent[i].bytes.begin() + 4, resent[i].bytes.end(), first_sends[i].bytes.begin() + 4,
                           first_sends[i].bytes.end()));
  }
}

TEST_F(FrameSenderTest, CheckpointCancelsFramesInOrderAfterUpdatingItsState) {
  for (FrameId id = 0; id <= 7; ++id) ASSERT_EQ(Enqueue(id, id == 0), Sender::OK);
  Flush();
  Deliver(CastFeedback(2, 200));
  observer_.calls.clear();
  // All four notices report one frame in flight, not 4, 3, 2, 1: the sender settles its state
  // first, so an observer that queries it sees the final count.
  Deliver(CastFeedback(6, 200));
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"canceled 3 in_flight=1", "canceled 4 in_flight=1",
                                      "canceled 5 in_flight=1", "canceled 6 in_flight=1"}));
  EXPECT_EQ(pelo::receiver_playout_delay_ms.at(kSenderSsrc), 200);
  // The frames acknowledged show up as ack events.
  int acks = 0;
  for (const auto& e : collector_.TakeRecentFrameEvents()) acks += e.type == StatisticsEventType::kFrameAckReceived;
  EXPECT_EQ(acks, 7);
}

TEST_F(FrameSenderTest, FeedbackNamingFramesNeverSentChangesNothing) {
  for (FrameId id = 0; id <= 2; ++id) ASSERT_EQ(Enqueue(id, id == 0), Sender::OK);
  ::testing::internal::CaptureStderr();
  sender_->OnReceiverCheckpoint(5, 300ms);
  // One unsent frame voids the whole list, so frame 1 stays in flight as well.
  sender_->OnReceiverHasFrames({1, 3});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Pelorin] Ignoring checkpoint for 5 because this Sender could not have sent any "
            "frames after 2.\n"
            "[Pelorin] Ignoring individual frame ACKs: ACKing frame 3 is invalid because this "
            "Sender could not have sent any frames after 2.\n");
  EXPECT_TRUE(observer_.calls.empty());
  EXPECT_EQ(sender_->GetInFlightFrameCount(), 3);
  EXPECT_FALSE(pelo::receiver_playout_delay_ms.contains(kSenderSsrc));
}

TEST_F(FrameSenderTest, RoundTripAboveThePlayoutDelayIsCappedAndSmoothed) {
  ASSERT_EQ(Enqueue(0, true, 100), Sender::OK);
  MeasureRoundTrip(40ms);
  ASSERT_EQ(sender_->GetCurrentRoundTripTime(), 40ms);
  ::testing::internal::CaptureStderr();
  // 500 ms is capped to 200 ms and weighs half against the old value: (40 + 200) / 2 = 120. A
  // lower value weighs an eighth: (7 x 120 + 40) / 8 = 110.
  MeasureRoundTrip(500ms);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[Pelorin] Capping round-trip time measurement (500000µs) to the current target "
            "playout delay (200ms).\n");
  EXPECT_EQ(sender_->GetCurrentRoundTripTime(), 120ms);  // rises fast
  MeasureRoundTrip(40ms);
  EXPECT_EQ(sender_->GetCurrentRoundTripTime(), 110ms);  // falls slowly
  // The receiver's processing delay is not network time: 0x2000 is 125 ms.
  router_.RequestRtcpSend(kReceiverSsrc);
  std::uint32_t id = 0;
  for (const auto& s : Flush()) if (s.is_rtcp()) id = ReportId(s);
  // 180 ms pass, 125 ms of them in the receiver, which leaves a 55 ms round trip to blend in.
  runner_.AdvanceClock(180ms);
  Deliver(ReceiverReport(id, 0x2000));
  EXPECT_EQ(sender_->GetCurrentRoundTripTime(), (7 * 110'000us + 55'000us) / 8);
  // Reports naming no sender report, or one we never sent, change nothing.
  Deliver(ReceiverReport(0, 0));
  Deliver(ReceiverReport(id + 12345, 0));
  EXPECT_EQ(sender_->GetCurrentRoundTripTime(), (7 * 110'000us + 55'000us) / 8);
}

TEST_F(FrameSenderTest, PictureLossIsIgnoredWhileAKeyFrameIsInFlight) {
  ASSERT_EQ(Enqueue(0, true), Sender::OK);
  ASSERT_EQ(Enqueue(1), Sender::OK);
  Deliver(PictureLoss());  // key frame 0 above checkpoint -1
  EXPECT_TRUE(observer_.calls.empty());
  EXPECT_FALSE(sender_->NeedsKeyFrame());
  // Checkpoint 0 takes the key frame out of flight, so nothing under way could repair the picture,
  // and the next loss report counts.
  Deliver(CastFeedback(0, 200));
  observer_.calls.clear();
  Deliver(PictureLoss());
  EXPECT_EQ(observer_.calls, std::vector<std::string>{"picture lost"});
  EXPECT_TRUE(sender_->NeedsKeyFrame());
  ASSERT_EQ(Enqueue(2), Sender::OK);
  EXPECT_TRUE(sender_->NeedsKeyFrame());  // a delta frame does not help
  // Enqueuing the key frame settles the need at once, without waiting for an acknowledgement.
  ASSERT_EQ(Enqueue(3, true), Sender::OK);
  EXPECT_FALSE(sender_->NeedsKeyFrame());
}

TEST_F(FrameSenderTest, CancellingEverythingNotifiesEachFrameOnce) {
  for (FrameId id = 0; id <= 3; ++id) ASSERT_EQ(Enqueue(id, id == 0), Sender::OK);
  sender_->CancelInFlightData();
  EXPECT_EQ(observer_.calls,
            (std::vector<std::string>{"canceled 0 in_flight=0", "canceled 1 in_flight=0",
                                      "canceled 2 in_flight=0", "canceled 3 in_flight=0"}));
  EXPECT_EQ(sender_->GetInFlightMediaDuration(90000), 0us);
  // Nothing left to send or kick-start.
  Flush();
  EXPECT_EQ(sender_->GetRtpResumeTime(), SenderPacketRouter::kNever);
  EXPECT_TRUE(Advance(100ms).empty() || Advance(0us).empty());
}

TEST_F(FrameSenderTest, HostileFeedbackNeitherBreaksTheRingNorGrowsMemory) {
  // Random and mutated datagrams from the receiver's address, while frames
  // flow: nothing aborts, the ring never holds more than 120 frames, the
  // observer hears of each frame at most once, and valid feedback still works.
  std::mt19937 random(6);
  const std::vector<std::vector<std::uint8_t>> seeds = {
      CastFeedback(3, 200, {{4, 0xFFFF, 0}, {5, 1, 0xFF}}, {0xFF, 0xFF}), ReceiverReport(1, 2),
      PictureLoss()};
  std::set<FrameId> canceled;
  std::size_t notices = 0;
  FrameId next = 0;
  ::testing::internal::CaptureStderr();  // thousands of warnings
  for (int round = 0; round < 5000; ++round) {
    // The id advances only on success, since ids must be consecutive and a refused frame has to be
    // offered again.
    if (Enqueue(next, next % 30 == 0, 100 + random() % 4000) == Sender::OK) ++next;
    std::vector<std::uint8_t> bytes = seeds[random() % seeds.size()];
    for (int e = 0; e < 3; ++e) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
    // Written after the mutation, so that the damage stays in the feedback itself and not in whom
    // it comes from.
    bytes[4] = 0, bytes[5] = 1, bytes[6] = 0x1e, bytes[7] = 0xc5;  // keep the receiver SSRC
    if (round % 7 == 0) bytes.resize(random() % bytes.size());
    Deliver(bytes);
    if (round % 3 == 0) runner_.AdvanceClock(std::chrono::milliseconds(random() % 20));
    ASSERT_LE(sender_->GetInFlightFrameCount(), 120);
    // The index keeps its place between rounds, so each call is looked at once; a failed insert
    // means a frame was cancelled twice. The id starts after the nine characters of "canceled ".
    for (; notices < observer_.calls.size(); ++notices) {
      const std::string& call = observer_.calls[notices];
      if (call.rfind("canceled ", 0) != 0) continue;
      ASSERT_TRUE(canceled.insert(std::stoll(call.substr(9))).second) << call;
    }
    environment_.sent.clear();
  }
  ::testing::internal::GetCapturedStderr();
  // More than 120 accepted frames show that slots were freed along the way.
  EXPECT_GT(next, 120);
  // A checkpoint at the newest frame clears all that is left, whatever the damaged packets did
  // before.
  Deliver(CastFeedback(next - 1, 200));
  EXPECT_EQ(sender_->GetInFlightFrameCount(), 0);
}

}  // namespace
}  // namespace pelo::streaming::cast::testing
