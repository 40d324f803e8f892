#pragma once
// Estimates the network's bandwidth from what the receiver acknowledges: the
// payload bytes of acknowledged frames, placed at their estimated receive time
// (RTCP arrival minus half a round trip), over the last second of completed
// 100 ms bins. Zero until feedback has covered a whole bin.
#include <array>
#include <cstdint>

#include "sender/native/streaming/clock.h"

namespace pelo::streaming::cast {

class BandwidthEstimator {
 public:
  static constexpr int kNumBins = 10;
  static constexpr Clock::duration kBinDuration = std::chrono::milliseconds(100);

  // Bursts that use the whole per-timeslice budget show that the router, not
  // the encoder, limited the rate.
  BandwidthEstimator(int max_packets_per_timeslice, Clock::duration timeslice_duration,
                     Clock::time_point start_time);

  void OnBurstComplete(int num_packets_sent, Clock::time_point when);
  void OnRtcpReceived(Clock::time_point arrival_time, Clock::duration estimated_round_trip_time);
  void OnPayloadReceived(int payload_bytes_acknowledged, Clock::time_point ack_arrival_time,
                         Clock::duration estimated_round_trip_time);

  // Bits per second; 0 while unknown.
  std::int64_t ComputeNetworkBandwidth() const;

  // Bursts that hit the per-timeslice budget, cumulative.
  std::uint64_t saturated_bursts() const { return saturated_bursts_; }

 private:
  struct Bin {
    std::int64_t index = -1;  // bin number since start; -1 = never used
    std::int64_t bytes = 0;
    bool had_feedback = false;
  };
  // The bin of `when`, or null when it has left the window.
  Bin* BinAt(Clock::time_point when);

  const int max_packets_per_timeslice_;
  const Clock::time_point start_time_;
  std::array<Bin, kNumBins + 1> bins_{};
  std::int64_t newest_index_ = -1;
  std::uint64_t saturated_bursts_ = 0;
};

}  // namespace pelo::streaming::cast
