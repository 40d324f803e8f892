/*
 * Drives a real SenderImpl through its packet router with no socket and no real time. Enqueue
 * hands in a frame, the router's bursts run as tasks on the fake runner, and the environment
 * stores each datagram with its fake send time. Flush and Advance run those tasks and hand the
 * stored datagrams over, emptying the store. In the other direction the static builders make RTCP
 * bytes, which Deliver passes to the router as if they had just arrived.
 */
#pragma once
// A frame sender on the fake clock with an environment that keeps what it
// sends, a recording observer, and helpers to build receiver feedback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sender/native/log_sink.h"
#include "sender/native/sender_impl.h"
#include "sender/native/streaming/statistics_collector.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "sender/native/streaming/testing/fake_task_runner.h"
#include "sender/native/thread_values.h"

namespace pelo::streaming::cast::testing {

constexpr Ssrc kSenderSsrc = 73412;
constexpr Ssrc kReceiverSsrc = 73413;

// Keeps every datagram instead of sending it.
class CapturingEnvironment : public Environment {
 public:
  explicit CapturingEnvironment(TaskRunner& runner)
      : Environment(&FakeClock::now, runner, NoSocket{}) {}
  void SendPacket(std::span<const std::uint8_t> packet) override {
    sent.push_back({FakeClock::now(), std::vector<std::uint8_t>(packet.begin(), packet.end())});
  }
  struct Sent {
    Clock::time_point when;
    std::vector<std::uint8_t> bytes;
    bool is_rtcp() const { return IsRtcpPacket(bytes); }
    // Holds for RTP packets only, so look at is_rtcp() first. After the 12-byte RTP header comes a
    // flags byte, then the low eight bits of the frame id: frame 258 reads as 2.
    FrameId frame_byte() const { return bytes[13]; }
    int packet_id() const { return ReadBigEndian16(&bytes[14]); }
  };
  std::vector<Sent> sent;
};

struct RecordingObserver : Sender::Observer {
  explicit RecordingObserver(const cast::Sender* s) : sender(s) {}
  void OnFrameCanceled(FrameId id) override {
    // The count is taken during the callback, so the string shows what the sender answers at that
    // moment. `sender` must be set before the first cancellation.
    calls.push_back("canceled " + std::to_string(id) + " in_flight=" +
                    std::to_string(sender->GetInFlightFrameCount()));
  }
  void OnPictureLost() override { calls.push_back("picture lost"); }
  void OnPacketsRetransmitted(int count) override {
    calls.push_back("retransmitted " + std::to_string(count));
  }
  const cast::Sender* sender;
  std::vector<std::string> calls;
};

inline std::int64_t NeverRepeatingLogClock() {
  // Two seconds per reading: the sink never drops a repeated warning.
  static std::int64_t ns = 0;
  return ns += 2'000'000'000;
}

// Without a configured in-flight limit the round-trip rule applies.
inline SessionConfig VideoConfig() {
  SessionConfig config;
  config.sender_ssrc = kSenderSsrc;
  config.receiver_ssrc = kReceiverSsrc;
  config.rtp_timebase = 90000;
  config.channels = 1;
  config.target_playout_delay = std::chrono::milliseconds(200);
  for (int i = 0; i < 16; ++i) {
    config.aes_secret_key[i] = static_cast<std::uint8_t>(i + 1);
    config.aes_iv_mask[i] = static_cast<std::uint8_t>(0xF0 ^ i);
  }
  config.stream_type = StreamType::kVideo;
  return config;
}

// A limit high enough that it never refuses a test's frames.
inline SessionConfig RoomyVideoConfig() {
  SessionConfig config = VideoConfig();
  config.max_in_flight_duration = std::chrono::seconds(10);
  return config;
}

class FrameSenderTest : public ::testing::Test {
 protected:
  // Derived fixtures can pass another configuration or burst rate. Runner, environment and router
  // are declared in this order because each is handed the one before.
  explicit FrameSenderTest(SessionConfig config = RoomyVideoConfig(), int burst_bitrate = 200 << 20)
      : environment_(runner_), router_(environment_, burst_bitrate), collector_(&FakeClock::now) {
    environment_.SetStatisticsCollector(&collector_);
    sender_ = std::make_unique<SenderImpl>(environment_, router_, config, RtpPayloadType::kVideo);
    // The observer is built with a null sender, so it gets the pointer here, before it is
    // registered and can be called.
    observer_.sender = sender_.get();
    sender_->SetObserver(&observer_);
    SetLogClockForTesting(&NeverRepeatingLogClock);
    pelo::receiver_playout_delay_ms.clear();
  }
  ~FrameSenderTest() override {
    // observer_ is declared after sender_ and would be destroyed first; ending the sender here
    // keeps the observer alive for as long as the sender knows it.
    sender_.reset();
    SetLogClockForTesting(nullptr);
  }

  Clock::time_point now() const { return FakeClock::now(); }

  // Replaces the frame sender (the old one unregisters first).
  void Recreate(const SessionConfig& config) {
    // A bare assignment would build the new sender before destroying the old one, and both would
    // be registered with the router at once.
    sender_.reset();
    sender_ = std::make_unique<SenderImpl>(environment_, router_, config, RtpPayloadType::kVideo);
    observer_.sender = sender_.get();
    observer_.calls.clear();
    sender_->SetObserver(&observer_);
  }

  // Frame `id` at 30 frames per second (3000 ticks apart) unless told.
  Sender::EnqueueFrameResult Enqueue(FrameId id, bool key = false, std::size_t size = 3000,
                                     std::optional<RtpTimeTicks> rtp = std::nullopt,
                                     std::optional<Clock::time_point> reference = std::nullopt) {
    // Every byte is the low byte of the id. The storage belongs to the fixture, so it stays valid
    // through the EnqueueFrame call; the next Enqueue overwrites it.
    payload_.assign(size, static_cast<std::uint8_t>(id));
    EncodedFrame frame;
    frame.frame_id = id;
    frame.dependency = key ? FrameMetadata::Dependency::kKeyFrame : FrameMetadata::Dependency::kDependent;
    frame.referenced_frame_id = key ? id : id - 1;
    frame.rtp_timestamp = rtp.value_or(3000 * id);
    frame.reference_time = reference.value_or(now());
    frame.data = payload_;
    return sender_->EnqueueFrame(frame);
  }

  // Runs the router's due bursts (without moving the clock) and returns
  // what they sent.
  std::vector<CapturingEnvironment::Sent> Flush() {
    runner_.RunTasksUntilIdle();
    auto sent = std::move(environment_.sent);
    environment_.sent.clear();
    return sent;
  }
  std::vector<CapturingEnvironment::Sent> Advance(Clock::duration by) {
    runner_.AdvanceClock(by);
    return Flush();
  }

  void Deliver(const std::vector<std::uint8_t>& rtcp) {
    router_.OnReceivedPacket(IPEndpoint{}, now(), rtcp);
  }

  // Receiver feedback, built by hand from the wire layout.
  static std::vector<std::uint8_t> CastFeedback(FrameId checkpoint, int delay_ms,
                                                const std::vector<std::array<int, 3>>& losses = {},
                                                const std::vector<std::uint8_t>& ack_octets = {}) {
    std::vector<std::uint8_t> p = {0x8f, 206, 0, 0};
    Append32(p, kReceiverSsrc);
    Append32(p, kSenderSsrc);
    Append32(p, 0x43415354);
    p.push_back(static_cast<std::uint8_t>(checkpoint));
    p.push_back(static_cast<std::uint8_t>(losses.size()));
    p.push_back(static_cast<std::uint8_t>(delay_ms >> 8));
    p.push_back(static_cast<std::uint8_t>(delay_ms));
    for (const auto& [frame, packet, mask] : losses) {
      p.push_back(static_cast<std::uint8_t>(frame));
      p.push_back(static_cast<std::uint8_t>(packet >> 8));
      p.push_back(static_cast<std::uint8_t>(packet));
      p.push_back(static_cast<std::uint8_t>(mask));
    }
    if (!ack_octets.empty()) {
      Append32(p, 0x43535432);
      p.push_back(0);
      // The count excludes the padding: three octets bring 20 bytes to 29, and three zeros then
      // fill up to 32.
      p.push_back(static_cast<std::uint8_t>(ack_octets.size()));
      p.insert(p.end(), ack_octets.begin(), ack_octets.end());
      while (p.size() % 4) p.push_back(0);
    }
    // RTCP counts 32-bit words without the first. No losses or octets gives 20 bytes, so 4; one
    // loss entry gives 24, so 5. Only the low length byte is written, which is enough up to 1024
    // bytes.
    p[3] = static_cast<std::uint8_t>(p.size() / 4 - 1);
    return p;
  }
  static std::vector<std::uint8_t> ReceiverReport(std::uint32_t lsr, std::uint32_t dlsr) {
    // One report block: 8 words in all, hence the length 7. The three zero words are the loss,
    // sequence and jitter fields; the last two name the sender report answered and the delay
    // before answering, in 1/65536 s.
    std::vector<std::uint8_t> p = {0x81, 201, 0, 7};
    Append32(p, kReceiverSsrc);
    Append32(p, kSenderSsrc);
    Append32(p, 0);
    Append32(p, 0);
    Append32(p, 0);
    Append32(p, lsr);
    Append32(p, dlsr);
    return p;
  }
  static std::vector<std::uint8_t> PictureLoss() {
    std::vector<std::uint8_t> p = {0x81, 206, 0, 2};
    Append32(p, kReceiverSsrc);
    Append32(p, kSenderSsrc);
    return p;
  }
  static void Append32(std::vector<std::uint8_t>& p, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(v >> s));
  }
  // The id by which receivers name a sender report: the middle of its NTP time.
  static std::uint32_t ReportId(const CapturingEnvironment::Sent& sr) {
    // The NTP time fills bytes 8 to 15 of the report; its middle 32 bits start at byte 10.
    return ReadBigEndian32(&sr.bytes[10]);
  }

  // Sends a sender report now and answers it `round_trip` later, making the
  // round-trip estimate that (when it is the first measurement).
  void MeasureRoundTrip(Clock::duration round_trip) {
    router_.RequestRtcpSend(kReceiverSsrc);
    std::uint32_t id = 0;
    // Media packets flushed here are thrown away, so a test collects its own packets before
    // calling this.
    for (const auto& s : Flush()) {
      if (s.is_rtcp()) id = ReportId(s);
    }
    // Without a captured report there is nothing to answer. The ASSERT leaves this helper only;
    // the calling test goes on.
    ASSERT_NE(id, 0u);
    runner_.AdvanceClock(round_trip);
    // A delay of zero says the receiver answered at once, so the whole advance counts as round
    // trip.
    Deliver(ReceiverReport(id, 0));
    environment_.sent.clear();
  }

  FakeTaskRunner runner_;
  CapturingEnvironment environment_;
  SenderPacketRouter router_;
  StatisticsCollector collector_;
  std::unique_ptr<SenderImpl> sender_;
  RecordingObserver observer_{nullptr};
  std::vector<std::uint8_t> payload_;
};

}  // namespace pelo::streaming::cast::testing
