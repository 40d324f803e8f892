/*
 * Walks a datagram packet by packet and gathers the results in Items, calling the client only
 * after the last packet has passed. The helpers receive a body with header, padding and sender
 * SSRC removed; they return false for a structural fault and true for content they skip. Across
 * packets, logs accumulate and a picture loss indication sticks, while a later report, reference
 * time or Cast feedback replaces the earlier one.
 */
#include "sender/native/streaming/compound_rtcp_parser.h"

#include <algorithm>

namespace pelo::streaming::cast {
namespace {

constexpr int kPictureLossFormat = 1;
constexpr int kCastFeedbackFormat = 15;
constexpr int kReceiverLogSubtype = 2;
constexpr std::uint8_t kReceiverReferenceTimeBlock = 4;
constexpr std::uint32_t kCastName = 0x43415354;  // "CAST"
constexpr std::uint32_t kCst2Name = 0x43535432;  // "CST2"
constexpr std::size_t kReportBlockSize = 24;

// Several wire codes fold into one event type: 11, 1 and 5 all become kFrameAckSent. The caller
// drops events that come back as kUnknown.
StatisticsEventType EventTypeFromWire(int code) {
  switch (code) {
    case 11: case 1: case 5: return StatisticsEventType::kFrameAckSent;
    case 12: case 2: case 7: return StatisticsEventType::kFramePlayedOut;
    case 13: case 3: case 6: return StatisticsEventType::kFrameDecoded;
    case 14: case 4: case 8: return StatisticsEventType::kPacketReceived;
    default: return StatisticsEventType::kUnknown;  // duplicates and unknown codes
  }
}

}  // namespace

bool CompoundRtcpParser::Parse(ByteView buffer, FrameId max_feedback_frame_id) {
  Items items;
  while (!buffer.empty()) {
    if (buffer.size() < 4) return false;
    const std::uint8_t first = buffer[0];
    const std::uint8_t type = buffer[1];
    if ((first >> 6) != 2) return false;
    // The length field counts 32-bit words less one, so 7 means 32 bytes. The result is at least
    // 4, which keeps the body's size from underflowing and makes the loop advance.
    const std::size_t packet_size = (std::size_t{ReadBigEndian16(&buffer[2])} + 1) * 4;
    if (packet_size > buffer.size()) return false;
    ByteView body = buffer.subspan(4, packet_size - 4);
    buffer = buffer.subspan(packet_size);
    if (first & 0x20) {  // padding: the last byte counts the padding bytes
      const std::size_t padding = body.empty() ? 0 : body.back();
      if (padding == 0 || padding > body.size()) return false;
      // Removed before parsing, since a helper that reads to the end of the body would take
      // padding for data.
      body = body.first(body.size() - padding);
    }
    // These five bits are a block count, a feedback format or a subtype, depending on the packet
    // type.
    const int count = first & 0x1F;

    // Every packet type handled here starts with the SSRC of its sender.
    if (type != kRtcpReceiverReport && type != kRtcpExtendedReports &&
        type != kRtcpPayloadFeedback && type != kRtcpApplicationDefined) {
      continue;
    }
    if (body.size() < 4) return false;
    if (ReadBigEndian32(body.data()) != session_.receiver_ssrc()) continue;
    body = body.subspan(4);

    bool ok = true;
    switch (type) {
      case kRtcpReceiverReport: ok = ParseReceiverReport(body, count, items); break;
      case kRtcpExtendedReports: ok = ParseExtendedReports(body, items); break;
      case kRtcpPayloadFeedback: ok = ParseFeedback(body, count, max_feedback_frame_id, items); break;
      case kRtcpApplicationDefined: ok = ParseApplicationDefined(body, count, items); break;
    }
    if (!ok) return false;
  }

  // The client calls follow this fixed order, whatever the order in the datagram: the reference
  // time comes before the report, and the checkpoint before the acks and nacks that go with it.
  if (items.reference_time) client_.OnReceiverReferenceTimeAdvanced(*items.reference_time);
  if (items.report) client_.OnReceiverReport(*items.report);
  if (!items.logs.empty()) client_.OnCastReceiverFrameLogMessages(std::move(items.logs));
  if (items.picture_lost) client_.OnReceiverIndicatesPictureLoss();
  if (items.checkpoint) client_.OnReceiverCheckpoint(*items.checkpoint, items.playout_delay);
  if (!items.acks.empty()) client_.OnReceiverHasFrames(std::move(items.acks));
  if (!items.nacks.empty()) client_.OnReceiverIsMissingPackets(std::move(items.nacks));
  return true;
}

bool CompoundRtcpParser::ParseReceiverReport(ByteView body, int count, Items& items) const {
  // Checks room for every block at once, so the reads below need no further tests. Bytes after the
  // last block are ignored.
  if (body.size() < kReportBlockSize * count) return false;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t* b = body.data() + kReportBlockSize * i;
    // Blocks about other senders are passed over; if several match, the last one is kept.
    if (ReadBigEndian32(b) != session_.sender_ssrc()) continue;
    RtcpReportBlock block;
    block.ssrc = ReadBigEndian32(b);
    block.packet_fraction_lost_numerator = b[4];
    // 24-bit signed cumulative loss
    std::int32_t lost = static_cast<std::int32_t>(ReadBigEndian32(b + 4) & 0xFFFFFF);
    // Extends the sign from 24 to 32 bits: 0xFFFFFF becomes 16777215 - 16777216 = -1. A negative
    // loss can arise when duplicates arrive.
    if (lost & 0x800000) lost -= 0x1000000;
    block.cumulative_packets_lost = lost;
    block.extended_high_sequence_number = ReadBigEndian32(b + 8);
    block.jitter = ReadBigEndian32(b + 12);
    block.last_status_report_id = ReadBigEndian32(b + 16);
    block.delay_since_last_report = ReadBigEndian32(b + 20);
    items.report = block;
  }
  return true;
}

bool CompoundRtcpParser::ParseExtendedReports(ByteView body, Items& items) const {
  while (!body.empty()) {
    if (body.size() < 4) return false;
    const std::uint8_t block_type = body[0];
    const std::size_t block_size = (std::size_t{ReadBigEndian16(&body[2])} + 1) * 4;
    if (block_size > body.size()) return false;
    // A block of this type with another size is skipped like an unknown type, not treated as a
    // fault.
    if (block_type == kReceiverReferenceTimeBlock && block_size == 12) {
      // An NTP timestamp holds seconds in the upper 32 bits and the fraction of a second in the
      // lower 32.
      const NtpTimestamp ntp =
          std::uint64_t{ReadBigEndian32(&body[4])} << 32 | ReadBigEndian32(&body[8]);
      items.reference_time = session_.ntp_converter().ToLocalTime(ntp);
    }
    body = body.subspan(block_size);
  }
  return true;
}

// Handles picture loss and Cast feedback. The body starts with the SSRC of the stream the feedback
// is about, and feedback on another stream is skipped. Items is filled with the Cast results only
// at the end, once all lengths have been checked.
bool CompoundRtcpParser::ParseFeedback(ByteView body, int format, FrameId max_feedback_frame_id,
                                       Items& items) const {
  if (format != kPictureLossFormat && format != kCastFeedbackFormat) return true;
  if (body.size() < 4) return false;
  if (ReadBigEndian32(body.data()) != session_.sender_ssrc()) return true;
  body = body.subspan(4);
  if (format == kPictureLossFormat) {
    items.picture_lost = true;
    return true;
  }

  if (body.size() < 8) return false;
  if (ReadBigEndian32(body.data()) != kCastName) return true;  // another application's feedback
  const FrameId checkpoint = ExpandFrameId(body[4], max_feedback_frame_id);
  const int loss_fields = body[5];
  const auto playout_delay = std::chrono::milliseconds(ReadBigEndian16(&body[6]));
  body = body.subspan(8);
  if (body.size() < 4u * loss_fields) return false;

  std::vector<PacketNack> nacks;
  for (int i = 0; i < loss_fields; ++i) {
    const std::uint8_t* f = body.data() + 4 * i;
    const FrameId frame_id = ExpandFrameId(f[0], max_feedback_frame_id);
    const FramePacketId packet_id = ReadBigEndian16(f + 1);
    nacks.push_back({frame_id, packet_id});
    // A whole-frame loss has no following packets to name, so its bit mask is ignored.
    if (packet_id == kAllPacketsLost) continue;
    for (int bit = 0; bit < 8; ++bit) {
      const int next = packet_id + bit + 1;
      // Bit n stands for the packet n + 1 after the named one: packet 10 with mask 0x05 reports
      // 10, 11 and 13. The upper limit keeps a bit near the end of the range from turning into the
      // whole-frame marker.
      if ((f[3] >> bit & 1) && next < kAllPacketsLost) {
        nacks.push_back({frame_id, static_cast<FramePacketId>(next)});
      }
    }
  }
  body = body.subspan(4u * loss_fields);

  std::vector<FrameId> acks;
  // This section is optional: without its tag there are simply no acks, but once the tag is
  // present a truncated section is a fault.
  if (body.size() >= 4 && ReadBigEndian32(body.data()) == kCst2Name) {
    if (body.size() < 6) return false;
    const std::size_t octets = body[5];
    if (body.size() < 6 + octets) return false;
    for (std::size_t k = 0; k < octets; ++k) {
      for (int bit = 0; bit < 8; ++bit) {
        // The bits begin two frames after the checkpoint, so the frame right after it has no bit.
        // With checkpoint 20, octet 1 and bit 3 give 20 + 2 + 8 + 3 = 33. Walking octets and bits
        // upwards yields the ascending order the client is promised.
        if (body[6 + k] >> bit & 1) acks.push_back(checkpoint + 2 + 8 * static_cast<FrameId>(k) + bit);
      }
    }
  }

  // Loss fields may repeat and overlap: sort, and let a whole-frame NACK
  // stand alone for its frame.
  std::sort(nacks.begin(), nacks.end());
  nacks.erase(std::unique(nacks.begin(), nacks.end()), nacks.end());
  std::vector<PacketNack> merged;
  merged.reserve(nacks.size());
  for (std::size_t i = 0; i < nacks.size(); ++i) {
    const FrameId frame = nacks[i].frame_id;
    std::size_t end = i;
    while (end + 1 < nacks.size() && nacks[end + 1].frame_id == frame) ++end;
    // The whole-frame marker sorts after the packet ids of its frame, so looking at the last entry
    // is enough. Packets 2, 3 and the marker for one frame shrink to the marker alone.
    if (nacks[end].packet_id == kAllPacketsLost) {
      merged.push_back({frame, kAllPacketsLost});
    } else {
      merged.insert(merged.end(), nacks.begin() + i, nacks.begin() + end + 1);
    }
    // Resumes at the group's last entry; the loop's increment then moves to the next frame.
    i = end;
  }

  // All four are replaced together, so acks and nacks always belong to the checkpoint they came
  // with.
  items.checkpoint = checkpoint;
  items.playout_delay = playout_delay;
  items.nacks = std::move(merged);
  items.acks = std::move(acks);
  return true;
}

// Reads receiver logs: each frame has an 8-byte header followed by 4 bytes per event. Other names
// and subtypes are skipped without error.
bool CompoundRtcpParser::ParseApplicationDefined(ByteView body, int subtype, Items& items) const {
  if (body.size() < 4 || ReadBigEndian32(body.data()) != kCastName) return true;
  if (subtype != kReceiverLogSubtype) return true;
  body = body.subspan(4);
  while (!body.empty()) {
    if (body.size() < 8) return false;
    RtcpReceiverFrameLogMessage frame;
    frame.rtp_timestamp = ReadBigEndian32(body.data());
    // The top byte holds the event count less one and the other three a base time: 0x02000064
    // means 3 events from 100 ms.
    const std::size_t events = std::size_t{body[4]} + 1;
    const std::uint32_t base_ms = ReadBigEndian32(&body[4]) & 0xFFFFFF;
    body = body.subspan(8);
    if (body.size() < 4 * events) return false;
    for (std::size_t e = 0; e < events; ++e) {
      const std::uint8_t* p = body.data() + 4 * e;
      const std::uint16_t field = ReadBigEndian16(p);
      const std::uint16_t type_and_delta = ReadBigEndian16(p + 2);
      RtcpReceiverEventLogMessage event;
      event.type = EventTypeFromWire(type_and_delta >> 12);
      if (event.type == StatisticsEventType::kUnknown) continue;
      // The low 12 bits add up to 4095 ms to the base, and the sum wraps at 24 bits: 16777215 + 1
      // gives 0. Timestamps are therefore not ordered across a wrap.
      event.timestamp = std::chrono::milliseconds((base_ms + (type_and_delta & 0x0FFF)) & 0xFFFFFF);
      if (event.type == StatisticsEventType::kPacketReceived) {
        event.packet_id = field;
      } else {
        // For frame events the same field is a signed delay, so 0xFFF6 means -10 ms.
        event.delay = std::chrono::milliseconds(static_cast<std::int16_t>(field));
      }
      frame.messages.push_back(event);
    }
    body = body.subspan(4 * events);
    // A frame whose events were all unknown is dropped, so the client gets no empty entries.
    if (!frame.messages.empty()) items.logs.push_back(std::move(frame));
  }
  return true;
}

}  // namespace pelo::streaming::cast
