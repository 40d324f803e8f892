#pragma once
// NTP time stamps (seconds since 1900 and a 2^-32 fraction) for RTCP, tied to
// the streaming clock: wall-clock time at the session's start plus the
// monotonic time elapsed since, so the stamps advance at real-time rate and
// never jump back.
#include <cstdint>

#include "sender/native/streaming/clock.h"

namespace pelo::streaming::cast {

using NtpTimestamp = std::uint64_t;  // seconds << 32 | fraction

// Middle 32 bits of an NTP time stamp (units of 1/65536 s): how reports name
// a sender report.
using StatusReportId = std::uint32_t;
inline StatusReportId ToStatusReportId(NtpTimestamp ntp) {
  return static_cast<StatusReportId>(ntp >> 16);
}

class NtpTimeConverter {
 public:
  // `start`: a streaming-clock instant; `unix_micros_at_start`: the wall
  // clock (microseconds since 1970) at that instant.
  NtpTimeConverter(Clock::time_point start, std::int64_t unix_micros_at_start);
  // Reads the wall clock now for `start`.
  explicit NtpTimeConverter(Clock::time_point start);

  NtpTimestamp ToNtpTimestamp(Clock::time_point t) const;
  Clock::time_point ToLocalTime(NtpTimestamp ntp) const;

 private:
  Clock::time_point start_;
  std::int64_t ntp_micros_at_start_;
};

}  // namespace pelo::streaming::cast
