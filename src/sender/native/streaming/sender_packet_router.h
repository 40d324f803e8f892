#pragma once
// Sends the RTP and RTCP of every frame sender of a session through the
// session's one socket, and hands the receiver's RTCP to the frame sender it
// is for (by the receiver SSRC that sent it). RTP goes out in paced bursts:
// at most max_packets_per_burst() packets in each burst interval (a fixed
// 10 ms grid that starts with the first burst), which keeps the send rate at
// or below the configured burst bit rate. The packets of a burst are written
// side by side and leave in batches of system calls.
#include <cstdint>
#include <vector>

#include "sender/native/streaming/alarm.h"
#include "sender/native/streaming/bandwidth_estimator.h"
#include "sender/native/streaming/environment.h"
#include "sender/native/streaming/rtp_defs.h"

namespace pelo::streaming::cast {

class SenderPacketRouter : public Environment::PacketConsumer {
 public:
  class Sender {
   public:
    virtual void OnReceivedRtcpPacket(Clock::time_point arrival_time, ByteView packet) = 0;
    // The part of `buffer` filled with a packet, or an empty span.
    virtual ByteBuffer GetRtcpPacketForImmediateSend(Clock::time_point send_time, ByteBuffer buffer) = 0;
    virtual ByteBuffer GetRtpPacketForImmediateSend(Clock::time_point send_time, ByteBuffer buffer) = 0;
    // When to ask again after an empty answer; kNever: only on request.
    virtual Clock::time_point GetRtpResumeTime() = 0;
    virtual RtpTimeTicks GetLastRtpTimestamp() const = 0;
    virtual StreamType GetStreamType() const = 0;

   protected:
    virtual ~Sender() = default;
  };

  static constexpr Clock::time_point kNever = Clock::time_point::max();
  static constexpr Clock::duration kBurstInterval = std::chrono::milliseconds(10);
  // Sender reports go out at least this often while a stream has media.
  static constexpr Clock::duration kRtcpReportInterval = std::chrono::milliseconds(500);
  // Most packets handed to the socket at once.
  static constexpr int kMaxBatch = 64;

  SenderPacketRouter(Environment& environment, int max_burst_bitrate);
  ~SenderPacketRouter() override;
  SenderPacketRouter(const SenderPacketRouter&) = delete;
  SenderPacketRouter& operator=(const SenderPacketRouter&) = delete;

  int max_packet_size() const { return max_packet_size_; }
  int max_burst_bitrate() const { return max_burst_bitrate_; }
  int max_packets_per_burst() const { return max_packets_per_burst_; }
  BandwidthEstimator& bandwidth_estimator() { return bandwidth_estimator_; }
  // Bits per second; 0 while unknown.
  std::int64_t ComputeNetworkBandwidth() const { return bandwidth_estimator_.ComputeNetworkBandwidth(); }

  // A stream created for a receiver SSRC that is already registered takes
  // the place of the earlier one (a frame sender replaced by a new one).
  void OnSenderCreated(Ssrc receiver_ssrc, Sender* sender);
  void OnSenderDestroyed(Ssrc receiver_ssrc);
  // Unregisters only while `sender` is still the one registered.
  void OnSenderDestroyed(Ssrc receiver_ssrc, const Sender* sender);
  // Ask the router to pull from this stream promptly.
  void RequestRtcpSend(Ssrc receiver_ssrc);
  void RequestRtpSend(Ssrc receiver_ssrc);

  // Environment::PacketConsumer
  void OnReceivedPacket(const IPEndpoint& source, Clock::time_point arrival_time,
                        std::vector<std::uint8_t> packet) override;

 private:
  struct Entry {
    Ssrc receiver_ssrc = 0;
    Sender* sender = nullptr;
    Clock::time_point next_rtcp_send_time = kNever;
    Clock::time_point next_rtp_send_time = kNever;
  };
  Entry* FindEntry(Ssrc receiver_ssrc);
  void ScheduleNextBurst();
  void SendBurst();
  // Room for the next packet of the batch; the batch leaves first when full.
  ByteBuffer NextPacketBuffer();
  void FlushBatch();

  Environment& environment_;
  const int max_packet_size_;
  const int max_burst_bitrate_;
  const int max_packets_per_burst_;
  BandwidthEstimator bandwidth_estimator_;
  std::vector<Entry> senders_;
  std::vector<std::uint8_t> batch_buffer_;  // kMaxBatch packets of max_packet_size_
  std::vector<ByteView> batch_;
  std::size_t next_sender_ = 0;  // round-robin start of the next burst
  Clock::time_point burst_start_{Clock::time_point::min()};
  int packets_in_burst_ = 0;
  bool in_burst_ = false;
  Alarm alarm_;
};

}  // namespace pelo::streaming::cast
