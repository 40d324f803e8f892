/*
 * Converts between streaming-clock instants and NTP stamps through one pair of matching instants
 * fixed at construction. Both directions compute in whole microseconds and round to nearest.
 */
#include "sender/native/streaming/ntp_time.h"

#include <chrono>

namespace pelo::streaming::cast {
namespace {

// From 1900 to 1970: 25567 days of 86400 seconds.
constexpr std::int64_t kUnixToNtpSeconds = 2'208'988'800;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

}  // namespace

NtpTimeConverter::NtpTimeConverter(Clock::time_point start, std::int64_t unix_micros_at_start)
    : start_(start), ntp_micros_at_start_(unix_micros_at_start + kUnixToNtpSeconds * kMicrosPerSecond) {}

// The wall clock is read during this call, so a `start` away from the present shifts all stamps by
// that gap.
NtpTimeConverter::NtpTimeConverter(Clock::time_point start)
    : NtpTimeConverter(start, std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count()) {}

NtpTimestamp NtpTimeConverter::ToNtpTimestamp(Clock::time_point t) const {
  // The count is added unconverted, so a Clock tick must be one microsecond.
  const std::int64_t micros = ntp_micros_at_start_ + (t - start_).count();
  if (micros <= 0) return 0;
  const auto seconds = static_cast<std::uint64_t>(micros / kMicrosPerSecond);
  // Below 10^6, so the shift by 32 cannot overflow; 500000 gives the fraction 2^31.
  const auto rest = static_cast<std::uint64_t>(micros % kMicrosPerSecond);
  // fraction = rest * 2^32 / 10^6, rounded
  const std::uint64_t fraction = ((rest << 32) + kMicrosPerSecond / 2) / kMicrosPerSecond;
  return (seconds << 32) + fraction;  // a fraction that rounds up to 2^32 carries into seconds
}

Clock::time_point NtpTimeConverter::ToLocalTime(NtpTimestamp ntp) const {
  const auto seconds = static_cast<std::int64_t>(ntp >> 32);
  const std::uint64_t fraction = ntp & 0xFFFFFFFFu;
  // Adding 2^31 before the shift rounds to nearest: fraction 2^31 gives 500000.
  const auto micros =
      seconds * kMicrosPerSecond + static_cast<std::int64_t>((fraction * kMicrosPerSecond + (1ull << 31)) >> 32);
  return start_ + Clock::duration(micros - ntp_micros_at_start_);
}

}  // namespace pelo::streaming::cast
