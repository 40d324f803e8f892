#pragma once
// Splits an encrypted frame into RTP packets with the Cast payload header:
// 12-byte RTP header, then key-frame flag, frame id, packet id, max packet id,
// reference frame id and, when the frame changes the playout delay, the
// playout-delay extension. Every packet of a frame has the same header size.
#include <cstdint>

#include "sender/native/streaming/encoded_frame.h"
#include "sender/native/streaming/rtp_defs.h"

namespace pelo::streaming::cast {

class RtpPacketizer {
 public:
  // `max_packet_size`: largest datagram; `initial_sequence_number` is
  // normally random.
  RtpPacketizer(RtpPayloadType payload_type, Ssrc ssrc, int max_packet_size,
                std::uint16_t initial_sequence_number);
  RtpPacketizer(RtpPayloadType payload_type, Ssrc ssrc, int max_packet_size);

  // Number of packets the frame needs; 0 when it cannot be carried (empty
  // payload or more than kMaxPacketsPerFrame packets).
  int ComputeNumberOfPackets(const EncryptedFrame& frame) const;

  // Writes packet `packet_id` of `frame` at the start of `buffer` and returns
  // the written part; empty when the buffer is too small or the id is out of
  // range. Each call takes the next sequence number.
  ByteBuffer GeneratePacket(const EncryptedFrame& frame, FramePacketId packet_id,
                            ByteBuffer buffer);

  int max_packet_size() const { return max_packet_size_; }
  Ssrc ssrc() const { return ssrc_; }

  // Bytes of header in every packet of `frame`.
  static int HeaderSize(const EncryptedFrame& frame);

 private:
  int MaxPayloadSize(const EncryptedFrame& frame) const;

  const std::uint8_t payload_type_;
  const Ssrc ssrc_;
  const int max_packet_size_;
  std::uint16_t sequence_number_;
};

}  // namespace pelo::streaming::cast
