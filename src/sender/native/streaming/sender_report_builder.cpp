/*
 * Serialises RTCP sender reports and remembers the latest ones in a ring, so that a report id can
 * later be turned back into the local time of its report.
 */
#include "sender/native/streaming/sender_report_builder.h"

namespace pelo::streaming::cast {

std::pair<ByteBuffer, StatusReportId> SenderReportBuilder::BuildPacket(
    const RtcpSenderReport& report, ByteBuffer buffer) {
  // Leaves before anything is recorded, so a report that was not written cannot be looked up.
  if (buffer.size() < static_cast<std::size_t>(kPacketSize)) return {ByteBuffer{}, 0};
  const NtpTimestamp ntp = session_.ntp_converter().ToNtpTimestamp(report.reference_time);
  std::uint8_t* p = buffer.data();
  p[0] = 0x80;  // V=2, no padding, no report blocks
  p[1] = kRtcpSenderReport;
  // RTCP states length in 32-bit words minus one; 28 bytes would give 6.
  WriteBigEndian16(kPacketSize / 4 - 1, p + 2);
  WriteBigEndian32(session_.sender_ssrc(), p + 4);
  WriteBigEndian32(static_cast<std::uint32_t>(ntp >> 32), p + 8);
  WriteBigEndian32(static_cast<std::uint32_t>(ntp), p + 12);
  WriteBigEndian32(static_cast<std::uint32_t>(report.rtp_timestamp), p + 16);
  WriteBigEndian32(report.send_packet_count, p + 20);
  WriteBigEndian32(report.send_octet_count, p + 24);

  const StatusReportId id = ToStatusReportId(ntp);
  // Once the ring is full, this replaces the oldest report, whose id then no longer resolves.
  recent_[next_] = Sent{id, report.reference_time, true};
  next_ = (next_ + 1) % kRememberedReports;
  return {buffer.first(kPacketSize), id};
}

std::optional<Clock::time_point> SenderReportBuilder::GetRecentReportTime(
    StatusReportId id, Clock::time_point on_or_before) const {
  // Newest first: two reports within 1/65536 s share an id.
  for (int i = 1; i <= kRememberedReports; ++i) {
    // Adding the ring size keeps the index from going negative when next_ is 0.
    const Sent& sent = recent_[(next_ - i + kRememberedReports) % kRememberedReports];
    if (sent.used && sent.id == id && sent.when <= on_or_before) return sent.when;
  }
  return std::nullopt;
}

}  // namespace pelo::streaming::cast
