#include "sender/native/streaming/statistics_collector.h"

namespace pelo::streaming::cast {

void StatisticsCollector::CollectFrameEvent(FrameEvent event) {
  if (frame_events_.size() == kMaxEvents) frame_events_.pop_front();
  frame_events_.push_back(event);
}

void StatisticsCollector::CollectPacketEvent(PacketEvent event) {
  if (packet_events_.size() == kMaxEvents) packet_events_.pop_front();
  packet_events_.push_back(event);
}

std::vector<FrameEvent> StatisticsCollector::TakeRecentFrameEvents() {
  std::vector<FrameEvent> events(frame_events_.begin(), frame_events_.end());
  frame_events_.clear();
  return events;
}

std::vector<PacketEvent> StatisticsCollector::TakeRecentPacketEvents() {
  std::vector<PacketEvent> events(packet_events_.begin(), packet_events_.end());
  packet_events_.clear();
  return events;
}

bool StatisticsCollector::IsNewReceiverEvent(StreamType stream, std::uint32_t rtp_timestamp,
                                             const RtcpReceiverEventLogMessage& event) {
  EventKey key{stream, rtp_timestamp, event.type, event.timestamp.count(), event.packet_id};
  if (!seen_.insert(key).second) return false;
  seen_order_.push_back(key);
  if (seen_order_.size() > kMaxEvents) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

}  // namespace pelo::streaming::cast
