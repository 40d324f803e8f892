/*
 * Splits hand-made encrypted frames into RTP packets and checks the header bytes, packet counts
 * and refusals against worked values. The packetizer is asked first how many packets a frame
 * needs, then for each packet by id, written into a buffer of the caller's. Its sequence number is
 * the state that lasts between calls, so the order of GeneratePacket calls decides the expected
 * headers.
 */
#include "sender/native/streaming/rtp_packetizer.h"

#include <gtest/gtest.h>

#include "peer_util.h"

namespace pelo::streaming::cast {
namespace {

using pelo::testing::ToHex;

EncryptedFrame MakeFrame(FrameId id, std::size_t size, bool key, int delay_ms = 0) {
  EncryptedFrame frame;
  frame.frame_id = id;
  frame.referenced_frame_id = key ? id : id - 1;
  frame.dependency = key ? FrameMetadata::Dependency::kKeyFrame : FrameMetadata::Dependency::kDependent;
  frame.rtp_timestamp = 90000;
  frame.new_playout_delay = std::chrono::milliseconds(delay_ms);
  frame.data.resize(size);
  // The pattern repeats after 256 bytes, and 1449-byte payloads start at different points of it,
  // so swapped or shifted packets would not reassemble to the same data.
  for (std::size_t i = 0; i < size; ++i) frame.data[i] = static_cast<std::uint8_t>(i * 7);
  return frame;
}

TEST(RtpPacketizer, WritesTheWireReferenceExampleAndReassembles) {
  // Delta frame 291 referencing 290, announcing 300 ms, 3 packets.
  RtpPacketizer packetizer(RtpPayloadType::kVideo, 73412, 1472, 0x1234);
  const EncryptedFrame frame = MakeFrame(291, 3000, false, 300);
  ASSERT_EQ(packetizer.ComputeNumberOfPackets(frame), 3);
  std::vector<std::uint8_t> buffer(1472), reassembled;
  for (FramePacketId id = 0; id < 3; ++id) {
    const ByteBuffer packet = packetizer.GeneratePacket(frame, id, buffer);
    ASSERT_FALSE(packet.empty());
    const std::string header = ToHex(packet.data(), 23);
    if (id == 0) {
      // After the 12-byte RTP header: 0x23 is the low byte of 291, then packet id 0, last packet
      // id 2, 0x22 for frame 290, and the extension ending in 0x012c, 300 ms.
      EXPECT_EQ(header, "80601234" "00015f90" "00011ec4" "41230000000222" "0402012c");
      EXPECT_EQ(packet.size(), 1472u);
    }
    if (id == 2) {
      // Marker on the last packet; every packet takes a fresh sequence number.
      EXPECT_EQ(header, "80e01236" "00015f90" "00011ec4" "41230002000222" "0402012c");
      // 3000 bytes fill two payloads of 1449 and leave 102, so the last packet has 125 bytes.
      EXPECT_EQ(packet.size(), 23u + 3000 - 2 * 1449);
    }
    reassembled.insert(reassembled.end(), packet.begin() + 23, packet.end());
  }
  EXPECT_EQ(reassembled, std::vector<std::uint8_t>(frame.data.begin(), frame.data.end()));
}

TEST(RtpPacketizer, PacketCountsAndLimits) {
  struct Case {
    int max_packet_size;
    std::size_t payload;
    bool key;
    int delay_ms;
    int packets;
  };
  const Case cases[] = {
      {1472, 0, true, 0, 0},         // nothing to carry
      {1472, 1, true, 0, 1},
      {1472, 1453, true, 0, 1},      // 1472 - 19 header bytes
      {1472, 1454, true, 0, 2},
      {1472, 1449, false, 100, 1},   // the extension takes 4 more bytes
      {1472, 1450, false, 100, 2},
      {20, 65535, true, 0, 65535},   // one byte per packet, up to 0xFFFF packets
      {20, 65536, true, 0, 0},       // max packet id would be 0xFFFF
      {19, 10, true, 0, 0},          // no room for payload
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_packet_size) + "/" + std::to_string(c.payload));
    RtpPacketizer packetizer(RtpPayloadType::kAudio, 1, c.max_packet_size, 0);
    EXPECT_EQ(packetizer.ComputeNumberOfPackets(MakeFrame(1, c.payload, c.key, c.delay_ms)), c.packets);
  }
}

TEST(RtpPacketizer, KeyFrameHeaderAndRefusals) {
  RtpPacketizer packetizer(RtpPayloadType::kAudio, 0xDEADBEEF, 1472, 0xFFFF);
  const EncryptedFrame frame = MakeFrame(0x1FF, 100, true);
  std::vector<std::uint8_t> buffer(1472);
  const ByteBuffer packet = packetizer.GeneratePacket(frame, 0, buffer);
  // 19 header bytes and 100 of payload; the refused buffer below is one byte short of this.
  ASSERT_EQ(packet.size(), 119u);
  EXPECT_EQ(ToHex(packet.data(), 19), "80ffffff" "00015f90" "deadbeef" "c0ff0000000" "0ff");
  // Out of range id and a buffer too small give nothing and use no number.
  EXPECT_TRUE(packetizer.GeneratePacket(frame, 1, buffer).empty());
  EXPECT_TRUE(packetizer.GeneratePacket(frame, 0, std::span(buffer).first(118)).empty());
  // The sequence number wraps from 0xFFFF to 0; the two refusals between did not advance it.
  EXPECT_EQ(ToHex(packetizer.GeneratePacket(frame, 0, buffer).data(), 4), "80ff0000");
}

}  // namespace
}  // namespace pelo::streaming::cast
