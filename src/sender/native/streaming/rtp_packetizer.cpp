/*
 * Cuts an encrypted frame into equal payload slices, the last one possibly shorter, and writes one
 * slice per call behind freshly built headers. The packet count is recomputed from the frame on
 * each call, and the slice position follows from the packet id alone, so packets can be produced
 * in any order or repeated. Only the sequence number carries over between calls: a repeated packet
 * keeps its frame and packet ids but gets a new sequence number.
 */
#include "sender/native/streaming/rtp_packetizer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace pelo::streaming::cast {
namespace {

constexpr std::uint8_t kRtpVersionByte = 0x80;  // V=2, no padding, extension or CSRC
constexpr std::uint8_t kMarkerBit = 0x80;
constexpr std::uint8_t kKeyFrameBit = 0x80;
constexpr std::uint8_t kReferenceIdBit = 0x40;
constexpr int kCastHeaderSize = 7;  // with the reference frame id byte
constexpr int kPlayoutDelayExtensionSize = 4;
constexpr std::uint16_t kPlayoutDelayExtensionType = 1;

bool CarriesPlayoutDelay(const EncryptedFrame& frame) {
  return frame.new_playout_delay.count() > 0;
}

std::uint16_t RandomSequenceNumber() {
  std::uint16_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0;
  return value;
}

}  // namespace

RtpPacketizer::RtpPacketizer(RtpPayloadType payload_type, Ssrc ssrc, int max_packet_size,
                             std::uint16_t initial_sequence_number)
    : payload_type_(static_cast<std::uint8_t>(payload_type)),
      ssrc_(ssrc),
      max_packet_size_(max_packet_size),
      sequence_number_(initial_sequence_number) {}

RtpPacketizer::RtpPacketizer(RtpPayloadType payload_type, Ssrc ssrc, int max_packet_size)
    : RtpPacketizer(payload_type, ssrc, max_packet_size, RandomSequenceNumber()) {}

int RtpPacketizer::HeaderSize(const EncryptedFrame& frame) {
  return kRtpFixedHeaderSize + kCastHeaderSize +
         (CarriesPlayoutDelay(frame) ? kPlayoutDelayExtensionSize : 0);
}

int RtpPacketizer::MaxPayloadSize(const EncryptedFrame& frame) const {
  return max_packet_size_ - HeaderSize(frame);
}

int RtpPacketizer::ComputeNumberOfPackets(const EncryptedFrame& frame) const {
  const int per_packet = MaxPayloadSize(frame);
  // A packet size that the headers use up entirely leaves no payload room; stopping here also
  // avoids dividing by zero below.
  if (per_packet <= 0 || frame.data.empty()) return 0;
  // Rounds up: with 1200-byte packets and 19 header bytes, 3000 bytes of data need 3 packets of
  // 1181, 1181 and 638 bytes.
  const std::size_t packets = (frame.data.size() + per_packet - 1) / per_packet;
  // At the limit the highest packet id is 0xFFFE, which leaves kAllPacketsLost unambiguous.
  if (packets > static_cast<std::size_t>(kMaxPacketsPerFrame)) return 0;
  return static_cast<int>(packets);
}

ByteBuffer RtpPacketizer::GeneratePacket(const EncryptedFrame& frame, FramePacketId packet_id,
                                         ByteBuffer buffer) {
  const int num_packets = ComputeNumberOfPackets(frame);
  if (num_packets <= 0 || packet_id >= num_packets) return {};
  const int per_packet = MaxPayloadSize(frame);
  const std::size_t offset = static_cast<std::size_t>(packet_id) * per_packet;
  const std::size_t payload_size =
      std::min<std::size_t>(per_packet, frame.data.size() - offset);
  const int header_size = HeaderSize(frame);
  const std::size_t packet_size = header_size + payload_size;
  if (buffer.size() < packet_size) return {};

  const auto max_packet_id = static_cast<std::uint16_t>(num_packets - 1);
  std::uint8_t* p = buffer.data();
  p[0] = kRtpVersionByte;
  p[1] = static_cast<std::uint8_t>(payload_type_ | (packet_id == max_packet_id ? kMarkerBit : 0));
  // Taken only after the checks above, so a refused call leaves no gap in the sequence; the 16-bit
  // counter wraps from 65535 to 0.
  WriteBigEndian16(sequence_number_++, p + 2);
  WriteBigEndian32(static_cast<std::uint32_t>(frame.rtp_timestamp), p + 4);
  WriteBigEndian32(ssrc_, p + 8);
  p += kRtpFixedHeaderSize;

  const int extensions = CarriesPlayoutDelay(frame) ? 1 : 0;
  p[0] = static_cast<std::uint8_t>((frame.is_key_frame() ? kKeyFrameBit : 0) | kReferenceIdBit |
                                   extensions);
  // Only the low byte travels: frame 300 is sent as 44, and the reader must restore the rest from
  // a nearby known id.
  p[1] = static_cast<std::uint8_t>(frame.frame_id);
  WriteBigEndian16(packet_id, p + 2);
  WriteBigEndian16(max_packet_id, p + 4);
  p[6] = static_cast<std::uint8_t>(frame.referenced_frame_id);
  p += kCastHeaderSize;

  if (extensions) {
    // Clamped before narrowing, since 65536 would otherwise wrap to a delay of 0.
    const auto delay_ms = static_cast<std::uint16_t>(
        std::min<std::int64_t>(frame.new_playout_delay.count(), 0xFFFF));
    // The type sits above the low 10 bits, which hold the data length of 2 bytes, giving 0x0402.
    WriteBigEndian16(static_cast<std::uint16_t>(kPlayoutDelayExtensionType << 10 | 2), p);
    WriteBigEndian16(delay_ms, p + 2);
    p += kPlayoutDelayExtensionSize;
  }
  if (payload_size > 0) std::memcpy(p, frame.data.data() + offset, payload_size);
  return buffer.first(packet_size);
}

}  // namespace pelo::streaming::cast
