#pragma once
// Values shared by the RTP/RTCP code of one Cast stream: frame ids, packet
// ids, RTP time and the constants of the wire format.
#include <cstdint>
#include <limits>
#include <span>

#include "sender/native/streaming/clock.h"

namespace pelo::streaming::cast {

using ByteView = std::span<const std::uint8_t>;
using ByteBuffer = std::span<std::uint8_t>;

// Frame counter of one stream: 0 is the first frame, -1 the state before any.
using FrameId = std::int64_t;
inline constexpr FrameId kNullFrameId = std::numeric_limits<FrameId>::min();

// Index of an RTP packet inside its frame. In a NACK, kAllPacketsLost names
// every packet of the frame, so a frame has at most 0xFFFF packets.
using FramePacketId = std::uint16_t;
inline constexpr FramePacketId kAllPacketsLost = 0xFFFF;
inline constexpr int kMaxPacketsPerFrame = 0xFFFF;

// RTP time of the stream's timebase (90 kHz video, 48 kHz audio).
using RtpTimeTicks = std::int64_t;

// A frame sender keeps at most this many frames past the receiver's
// checkpoint; it is below 128 so 8-bit frame ids on the wire stay unambiguous.
inline constexpr int kMaxUnackedFrames = 120;

using Ssrc = std::uint32_t;

enum class RtpPayloadType : std::uint8_t { kAudio = 127, kVideo = 96 };

enum class StreamType : std::uint8_t { kUnknown = 0, kAudio = 1, kVideo = 2 };

// Header sizes: 12 bytes of RTP header, then the Cast payload header with the
// reference frame id byte that our packetiser always writes.
inline constexpr int kRtpFixedHeaderSize = 12;
inline constexpr int kRtpPacketMinimumSize = 19;

// RTCP packet types.
inline constexpr std::uint8_t kRtcpSenderReport = 200;
inline constexpr std::uint8_t kRtcpReceiverReport = 201;
inline constexpr std::uint8_t kRtcpApplicationDefined = 204;
inline constexpr std::uint8_t kRtcpPayloadFeedback = 206;
inline constexpr std::uint8_t kRtcpExtendedReports = 207;

// A datagram on the shared port is RTCP when its second byte is one of the
// RTCP packet types (RTP payload types with or without the marker never are).
inline bool IsRtcpPacket(ByteView datagram) {
  return datagram.size() >= 8 && (datagram[0] >> 6) == 2 && datagram[1] >= 200 &&
         datagram[1] <= 207;
}

// The full id of an 8-bit frame id from the wire: the largest id not above
// `newest` whose low byte matches.
inline FrameId ExpandFrameId(std::uint8_t truncated, FrameId newest) {
  return newest - static_cast<std::uint8_t>(static_cast<std::uint8_t>(newest) - truncated);
}

// Rounds to the nearest integer, halves away from zero, saturated to int64.
std::int64_t RoundSaturated(double value);

// Ticks of `timebase` per second to microseconds and back (rounded, saturated).
Clock::duration RtpTicksToDuration(RtpTimeTicks ticks, int timebase);
RtpTimeTicks DurationToRtpTicks(Clock::duration duration, int timebase);

// Big-endian helpers.
inline std::uint16_t ReadBigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline void WriteBigEndian16(std::uint16_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void WriteBigEndian32(std::uint32_t v, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace pelo::streaming::cast
