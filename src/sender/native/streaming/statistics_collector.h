#pragma once
// Keeps the frame and packet events of a session (the sender's own and those
// the receiver logs) until the telemetry takes them. Each list is bounded:
// when nobody takes the events, the oldest are dropped.
#include <cstddef>
#include <deque>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "sender/native/streaming/rtcp_messages.h"

namespace pelo::streaming::cast {

struct FrameEvent {
  FrameId frame_id = kNullFrameId;
  StatisticsEventType type = StatisticsEventType::kUnknown;
  StreamType media_type = StreamType::kUnknown;
  RtpTimeTicks rtp_timestamp = 0;
  int size = 0;
  Clock::time_point timestamp{};
  // Set for events that came from the receiver.
  std::optional<Clock::time_point> received;
  // Played-out events: the receiver's delay value for the frame.
  Clock::duration delay_delta{0};
};

struct PacketEvent {
  FrameId frame_id = kNullFrameId;
  FramePacketId packet_id = 0;
  StatisticsEventType type = StatisticsEventType::kUnknown;
  StreamType media_type = StreamType::kUnknown;
  RtpTimeTicks rtp_timestamp = 0;
  Clock::time_point timestamp{};
  std::optional<Clock::time_point> received;
};

class StatisticsCollector {
 public:
  static constexpr std::size_t kMaxEvents = 8192;

  explicit StatisticsCollector(ClockNowFunctionPtr now) : now_(now) {}

  void CollectFrameEvent(FrameEvent event);
  void CollectPacketEvent(PacketEvent event);

  // Hands over (and forgets) the events collected since the last call.
  std::vector<FrameEvent> TakeRecentFrameEvents();
  std::vector<PacketEvent> TakeRecentPacketEvents();

  // Receivers repeat recent log entries in later reports: true the first time
  // an entry is seen (a bounded memory of entries).
  bool IsNewReceiverEvent(StreamType stream, std::uint32_t rtp_timestamp,
                          const RtcpReceiverEventLogMessage& event);

  Clock::time_point now() const { return now_(); }

 private:
  // The newest kMaxEvents events in arrival order; its storage is kept, so
  // collecting allocates nothing once it has grown.
  template <typename Event>
  class Backlog {
   public:
    void Push(const Event& event) {
      if (events_.size() < kMaxEvents) {
        events_.push_back(event);
        return;
      }
      events_[oldest_] = event;
      oldest_ = (oldest_ + 1) % kMaxEvents;
    }
    std::vector<Event> Take() {
      std::vector<Event> taken;
      taken.reserve(events_.size());
      taken.insert(taken.end(), events_.begin() + static_cast<std::ptrdiff_t>(oldest_), events_.end());
      taken.insert(taken.end(), events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(oldest_));
      events_.clear();
      oldest_ = 0;
      return taken;
    }

   private:
    std::vector<Event> events_;
    std::size_t oldest_ = 0;
  };

  using EventKey = std::tuple<StreamType, std::uint32_t, StatisticsEventType, std::int64_t,
                              FramePacketId>;
  struct EventKeyHash {
    std::size_t operator()(const EventKey& key) const;
  };
  ClockNowFunctionPtr now_;
  Backlog<FrameEvent> frame_events_;
  Backlog<PacketEvent> packet_events_;
  std::unordered_set<EventKey, EventKeyHash> seen_;
  std::deque<EventKey> seen_order_;
};

}  // namespace pelo::streaming::cast
