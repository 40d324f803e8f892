/*
 * Buffers frame and packet events in two bounded backlogs until they are taken, and recognizes
 * repeated receiver log entries with a hash set for lookup and a deque of the same keys for
 * eviction order.
 */
#include "sender/native/streaming/statistics_collector.h"

namespace pelo::streaming::cast {

void StatisticsCollector::CollectFrameEvent(FrameEvent event) { frame_events_.Push(event); }

void StatisticsCollector::CollectPacketEvent(PacketEvent event) { packet_events_.Push(event); }

std::vector<FrameEvent> StatisticsCollector::TakeRecentFrameEvents() { return frame_events_.Take(); }

std::vector<PacketEvent> StatisticsCollector::TakeRecentPacketEvents() { return packet_events_.Take(); }

std::size_t StatisticsCollector::EventKeyHash::operator()(const EventKey& key) const {
  const auto& [stream, rtp_timestamp, type, timestamp, packet_id] = key;
  std::uint64_t h = static_cast<std::uint64_t>(timestamp) * 0x9E3779B97F4A7C15ull;
  h ^= (std::uint64_t{rtp_timestamp} << 24) ^ (std::uint64_t{packet_id} << 8) ^
       (static_cast<std::uint64_t>(type) << 4) ^ static_cast<std::uint64_t>(stream);
  // Folds high bits into the low ones, which a hash table may use to pick its bucket.
  return static_cast<std::size_t>(h ^ (h >> 29));
}

bool StatisticsCollector::IsNewReceiverEvent(StreamType stream, std::uint32_t rtp_timestamp,
                                             const RtcpReceiverEventLogMessage& event) {
  // One slot more than the limit, because a new key goes in before the oldest leaves.
  if (seen_.empty()) seen_.reserve(kMaxEvents + 1);
  EventKey key{stream, rtp_timestamp, event.type, event.timestamp.count(), event.packet_id};
  if (!seen_.insert(key).second) return false;
  seen_order_.push_back(key);
  // The 8193rd distinct entry pushes out the first, which would then count as new again.
  if (seen_order_.size() > kMaxEvents) {
    seen_.erase(seen_order_.front());
    seen_order_.pop_front();
  }
  return true;
}

}  // namespace pelo::streaming::cast
