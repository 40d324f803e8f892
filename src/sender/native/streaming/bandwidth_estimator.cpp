/*
 * Collects acknowledged bytes in a ring of time bins and averages them on request. Both feedback
 * methods find their bin through BinAt, which also advances the newest bin and so moves the
 * window. Burst saturation is only counted here and does not enter the estimate.
 */
#include "sender/native/streaming/bandwidth_estimator.h"

#include <algorithm>

namespace pelo::streaming::cast {

BandwidthEstimator::BandwidthEstimator(int max_packets_per_timeslice, Clock::duration,
                                       Clock::time_point start_time)
    : max_packets_per_timeslice_(max_packets_per_timeslice), start_time_(start_time) {}

// Slots are reused by bin number modulo 11. At 1234 ms after the start the index is 12, which
// takes slot 1 and wipes bin 1 there. Bins 2 to 12 remain usable, exactly as many as there are
// slots, so no two of them collide. Times before the start count as bin 0.
BandwidthEstimator::Bin* BandwidthEstimator::BinAt(Clock::time_point when) {
  const std::int64_t index = std::max<std::int64_t>(0, (when - start_time_) / kBinDuration);
  if (index < newest_index_ - kNumBins) return nullptr;
  newest_index_ = std::max(newest_index_, index);
  Bin& bin = bins_[index % bins_.size()];
  if (bin.index != index) bin = Bin{index, 0, false};
  return &bin;
}

void BandwidthEstimator::OnBurstComplete(int num_packets_sent, Clock::time_point) {
  if (num_packets_sent >= max_packets_per_timeslice_) ++saturated_bursts_;
}

void BandwidthEstimator::OnRtcpReceived(Clock::time_point arrival_time,
                                        Clock::duration estimated_round_trip_time) {
  BinAt(arrival_time);  // time has reached at least the arrival
  // With arrival at 510 ms and a 40 ms round trip, this marks bin 4, while the call above has made
  // bin 5 the newest, so bin 4 counts as complete.
  if (Bin* bin = BinAt(arrival_time - estimated_round_trip_time / 2)) bin->had_feedback = true;
}

void BandwidthEstimator::OnPayloadReceived(int payload_bytes_acknowledged,
                                           Clock::time_point ack_arrival_time,
                                           Clock::duration estimated_round_trip_time) {
  if (payload_bytes_acknowledged <= 0) return;
  const Clock::time_point received = ack_arrival_time - estimated_round_trip_time / 2;
  Bin* bin = BinAt(received);
  if (!bin) return;  // too old to count
  bin->bytes += payload_bytes_acknowledged;
  bin->had_feedback = true;
}

std::int64_t BandwidthEstimator::ComputeNetworkBandwidth() const {
  // The newest bin is still filling; use the kNumBins before it.
  std::int64_t bytes = 0;
  int covered = 0;
  for (const Bin& bin : bins_) {
    // A slot keeps its old bin until it is reused, so after a quiet spell stale bins must be
    // excluded by number.
    if (bin.index < 0 || bin.index >= newest_index_ || bin.index < newest_index_ - kNumBins) continue;
    bytes += bin.bytes;
    if (bin.had_feedback) ++covered;
  }
  if (covered == 0) return 0;
  // Bins without any feedback say nothing about the network; leave them out.
  const auto seconds = std::chrono::duration<double>(kBinDuration * covered).count();
  // 50,000 bytes over 4 covered bins is 400,000 bits in 0.4 s, or 1,000,000 bits per second.
  return static_cast<std::int64_t>(static_cast<double>(bytes) * 8 / seconds);
}

}  // namespace pelo::streaming::cast
