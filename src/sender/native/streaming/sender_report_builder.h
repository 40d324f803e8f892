#pragma once
// Writes RTCP sender reports (an SR with no report blocks) and remembers when
// each recent one was sent, so a receiver report naming it gives a round trip.
#include <array>
#include <optional>

#include "sender/native/streaming/rtcp_session.h"

namespace pelo::streaming::cast {

struct RtcpSenderReport {
  Clock::time_point reference_time{};
  RtpTimeTicks rtp_timestamp = 0;
  std::uint32_t send_packet_count = 0;
  std::uint32_t send_octet_count = 0;
};

class SenderReportBuilder {
 public:
  static constexpr int kPacketSize = 28;
  // Reports remembered for round-trip measurement; far more than are sent
  // within a plausible round trip.
  static constexpr int kRememberedReports = 64;

  explicit SenderReportBuilder(const RtcpSession& session) : session_(session) {}

  // Writes the report at the start of `buffer` (at least kPacketSize bytes)
  // and returns the written part (empty if too small) and the report's id.
  std::pair<ByteBuffer, StatusReportId> BuildPacket(const RtcpSenderReport& report,
                                                    ByteBuffer buffer);

  // The send time of the report with this id, when it is one of the recent
  // ones and was not sent after `on_or_before`.
  std::optional<Clock::time_point> GetRecentReportTime(StatusReportId id,
                                                       Clock::time_point on_or_before) const;

 private:
  struct Sent {
    StatusReportId id = 0;
    Clock::time_point when{};
    bool used = false;
  };
  const RtcpSession& session_;
  std::array<Sent, kRememberedReports> recent_{};
  int next_ = 0;
};

}  // namespace pelo::streaming::cast
