/*
 * Checks the sender's bandwidth estimate and its event statistics with times made by hand, so no
 * real clock is involved. The estimator gets acknowledged payload and RTCP arrivals, each with a
 * round trip time, and then answers in bits per second. The collector is fed more events than it
 * keeps, is drained, and is then asked about repeated receiver entries.
 */
#include <gtest/gtest.h>

#include "sender/native/streaming/bandwidth_estimator.h"
#include "sender/native/streaming/statistics_collector.h"

namespace pelo::streaming::cast {
namespace {

using namespace std::chrono_literals;

const Clock::time_point kStart{std::chrono::seconds(50)};

TEST(BandwidthEstimator, AcknowledgedPayloadOverTheLastSecondOfFeedback) {
  struct Ack {
    Clock::duration at;  // arrival after the start
    int bytes;
  };
  struct Case {
    const char* name;
    Clock::duration round_trip;
    std::vector<Ack> acks;
    Clock::duration rtcp_until;  // RTCP every 50 ms up to here
    std::int64_t expected;
  };
  std::vector<Ack> steady;  // 12,500 bytes every 10 ms: 10 Mbit/s
  for (int i = 0; i < 200; ++i) steady.push_back({i * 10ms, 12'500});
  std::vector<Ack> half_second;  // only the first 500 ms carried data
  for (int i = 0; i < 50; ++i) half_second.push_back({i * 10ms, 12'500});
  // One ack of 12,500 bytes is 100,000 bits, so 100 acks in a second give 10,000,000 and the 50 of
  // half_second give 5,000,000. In the last case the megabyte stamped 0 ms is fed only after the
  // ack at 2 s, and just that ack's 100,000 bits count.
  const std::vector<Case> cases = {
      {"no feedback yet", 0us, {}, 0us, 0},
      {"steady 10 Mbit/s", 20ms, steady, 2s, 10'000'000},
      {"feedback without data", 20ms, {}, 2s, 0},
      {"data stops: the rate falls", 0us, half_second, 1050ms, 5'000'000},
      {"an ack too old for the window counts for nothing", 0us, {{2s, 12'500}, {0ms, 1'000'000}}, 2150ms, 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthEstimator estimator(34, 10ms, kStart);
    std::size_t next = 0;
    for (Clock::duration t = 0us; t <= std::max(c.rtcp_until, 0us); t += 10ms) {
      while (next < c.acks.size() && c.acks[next].at <= t) {
        estimator.OnPayloadReceived(c.acks[next].bytes, kStart + c.acks[next].at + c.round_trip / 2,
                                    c.round_trip);
        ++next;
      }
      // The count is in microseconds, so this holds every 50 ms. RTCP without payload still moves
      // the window on, which lets the rate fall once data stops.
      if (c.rtcp_until > 0us && t.count() % 50'000 == 0) {
        estimator.OnRtcpReceived(kStart + t + c.round_trip / 2, c.round_trip);
      }
    }
    for (; next < c.acks.size(); ++next) {
      estimator.OnPayloadReceived(c.acks[next].bytes, kStart + c.acks[next].at, c.round_trip);
    }
    EXPECT_EQ(estimator.ComputeNetworkBandwidth(), c.expected);
  }
}

TEST(BandwidthEstimator, CountsBurstsThatHitTheBudget) {
  BandwidthEstimator estimator(34, 10ms, kStart);
  // The budget is 34 packets, so 34, 34 and 35 count, while 10 and 0 do not.
  for (int packets : {34, 10, 34, 0, 35}) estimator.OnBurstComplete(packets, kStart);
  EXPECT_EQ(estimator.saturated_bursts(), 3u);
}

Clock::time_point FixedNow() { return kStart; }

TEST(StatisticsCollector, KeepsABoundedBacklogAndForgetsRepeatedReceiverEntries) {
  StatisticsCollector collector(&FixedNow);
  // Ten more than fit: frames 0 to 9 are pushed out and frame 10 becomes the front.
  for (std::size_t i = 0; i < StatisticsCollector::kMaxEvents + 10; ++i) {
    FrameEvent event;
    event.frame_id = static_cast<FrameId>(i);
    collector.CollectFrameEvent(event);
    collector.CollectPacketEvent(PacketEvent{});
  }
  const auto frames = collector.TakeRecentFrameEvents();
  ASSERT_EQ(frames.size(), StatisticsCollector::kMaxEvents);
  EXPECT_EQ(frames.front().frame_id, 10);  // the oldest went first
  EXPECT_EQ(collector.TakeRecentPacketEvents().size(), StatisticsCollector::kMaxEvents);
  EXPECT_TRUE(collector.TakeRecentFrameEvents().empty());

  RtcpReceiverEventLogMessage played{StatisticsEventType::kFramePlayedOut, 1000ms, 5ms, 0};
  EXPECT_TRUE(collector.IsNewReceiverEvent(StreamType::kVideo, 90000, played));
  EXPECT_FALSE(collector.IsNewReceiverEvent(StreamType::kVideo, 90000, played));
  EXPECT_TRUE(collector.IsNewReceiverEvent(StreamType::kAudio, 90000, played));
  // One millisecond more makes it a new entry, just as the other stream type did above.
  played.timestamp = 1001ms;
  EXPECT_TRUE(collector.IsNewReceiverEvent(StreamType::kVideo, 90000, played));
}

}  // namespace
}  // namespace pelo::streaming::cast
