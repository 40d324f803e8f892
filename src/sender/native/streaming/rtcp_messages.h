#pragma once
// What the receiver's RTCP tells a frame sender, in decoded form.
#include <chrono>
#include <compare>
#include <cstdint>
#include <vector>

#include "sender/native/streaming/ntp_time.h"
#include "sender/native/streaming/rtp_defs.h"

namespace pelo::streaming::cast {

// One report block of a receiver report about our stream.
struct RtcpReportBlock {
  Ssrc ssrc = 0;  // our stream
  std::uint8_t packet_fraction_lost_numerator = 0;
  std::int32_t cumulative_packets_lost = 0;
  std::uint32_t extended_high_sequence_number = 0;
  std::uint32_t jitter = 0;  // RTP ticks
  StatusReportId last_status_report_id = 0;
  std::int64_t delay_since_last_report = 0;  // units of 1/65536 s
};

struct PacketNack {
  FrameId frame_id = 0;
  FramePacketId packet_id = 0;
  auto operator<=>(const PacketNack&) const = default;
};

// Event numbers of the statistics; the receiver's wire codes map onto them.
enum class StatisticsEventType : std::uint8_t {
  kUnknown = 0,
  kFrameCaptureBegin = 1,
  kFrameCaptureEnd = 2,
  kFrameEncoded = 3,
  kFrameAckReceived = 4,
  kFrameAckSent = 5,
  kFrameDecoded = 6,
  kFramePlayedOut = 7,
  kPacketSentToNetwork = 8,
  kPacketRetransmitted = 9,
  kPacketRtxRejected = 10,
  kPacketReceived = 11,
  kFrameDropped = 12,
};

struct RtcpReceiverEventLogMessage {
  StatisticsEventType type = StatisticsEventType::kUnknown;
  // Receiver clock, milliseconds modulo 2^24: only comparable with itself.
  std::chrono::milliseconds timestamp{0};
  std::chrono::milliseconds delay{0};  // frame events
  FramePacketId packet_id = 0;         // packet events
  auto operator<=>(const RtcpReceiverEventLogMessage&) const = default;
};

struct RtcpReceiverFrameLogMessage {
  std::uint32_t rtp_timestamp = 0;  // low 32 bits, as on the wire
  std::vector<RtcpReceiverEventLogMessage> messages;
};

}  // namespace pelo::streaming::cast
