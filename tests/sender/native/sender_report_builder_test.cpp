/*
 * Checks the conversion between the streaming clock and 64-bit NTP time, and the sender report
 * packets that carry it. The converter ties one instant of the streaming clock to a Unix time in
 * microseconds and measures other instants from that pair. The builder reaches the converter
 * through the session, and the id it returns with a packet is the key for asking later when that
 * report was sent.
 */
#include "sender/native/streaming/sender_report_builder.h"

#include <gtest/gtest.h>

#include "peer_util.h"

namespace pelo::streaming::cast {
namespace {

using pelo::testing::ToHex;

TEST(NtpTimeConverter, MapsTheStreamingClockOntoWallClockTime) {
  const Clock::time_point start{std::chrono::seconds(1000)};
  // Wall clock at start: 2026-01-01T00:00:00Z.
  const std::int64_t unix_start = 1767225600LL * 1'000'000;
  NtpTimeConverter converter(start, unix_start);
  struct Case {
    Clock::duration after_start;
    std::uint64_t seconds;
    std::uint64_t fraction;
  };
  // NTP counts seconds from 1900, hence the 2208988800 added to Unix time. In the last case an
  // instant before the start lowers the seconds by one and leaves the fraction at 0.
  const Case cases[] = {
      {Clock::duration(0), 1767225600ull + 2208988800ull, 0},
      {std::chrono::microseconds(500000), 1767225600ull + 2208988800ull, 0x80000000},
      {std::chrono::microseconds(1), 1767225600ull + 2208988800ull, 4295},  // 2^32 / 10^6 rounded
      {std::chrono::seconds(-1), 1767225599ull + 2208988800ull, 0},
  };
  for (const Case& c : cases) {
    const NtpTimestamp ntp = converter.ToNtpTimestamp(start + c.after_start);
    EXPECT_EQ(ntp >> 32, c.seconds);
    EXPECT_EQ(ntp & 0xFFFFFFFF, c.fraction);
    EXPECT_EQ(converter.ToLocalTime(ntp), start + c.after_start);
  }
}

TEST(SenderReportBuilder, WritesTheReportAndRemembersWhenEachWasSent) {
  const Clock::time_point start{std::chrono::seconds(1000)};
  RtcpSession session(73412, 73413, NtpTimeConverter(start, 0));
  SenderReportBuilder builder(session);
  std::vector<std::uint8_t> buffer(100);
  // The media timestamp is wider than 32 bits; only its low half, 5, reaches the packet.
  RtcpSenderReport report{start + std::chrono::milliseconds(250), 0x1'0000'0005, 7, 1000};
  const auto [packet, id] = builder.BuildPacket(report, buffer);
  ASSERT_EQ(packet.size(), 28u);
  // 1970 + 0.25 s in NTP: 2208988800 = 0x83AA7E80 seconds, fraction 0x40000000.
  EXPECT_EQ(ToHex(packet.data(), packet.size()),
            "80c80006" "00011ec4" "83aa7e80" "40000000" "00000005" "00000007" "000003e8");
  // The id is the middle of the NTP time: 7E80 from the end of the seconds, 4000 from the top of
  // the fraction.
  EXPECT_EQ(id, 0x7E804000u);
  EXPECT_EQ(builder.GetRecentReportTime(id, report.reference_time), report.reference_time);
  // Not yet sent at an earlier instant, and unknown ids have no time.
  EXPECT_EQ(builder.GetRecentReportTime(id, report.reference_time - std::chrono::microseconds(1)),
            std::nullopt);
  EXPECT_EQ(builder.GetRecentReportTime(id + 1, report.reference_time + std::chrono::seconds(1)),
            std::nullopt);
  EXPECT_TRUE(builder.BuildPacket(report, std::span(buffer).first(27)).first.empty());

  // Only the most recent reports are remembered.
  for (int i = 1; i <= SenderReportBuilder::kRememberedReports; ++i) {
    report.reference_time += std::chrono::milliseconds(10);
    builder.BuildPacket(report, buffer);
  }
  // Asked at the newest report's time, so the id is missing because newer ones displaced it, not
  // because the question comes too early.
  EXPECT_EQ(builder.GetRecentReportTime(id, report.reference_time), std::nullopt);
}

}  // namespace
}  // namespace pelo::streaming::cast
