#pragma once
// A media time stamp: value / timescale seconds, or invalid. Rescaling rounds
// half away from zero in 128-bit arithmetic, so no product overflows.
#include <compare>
#include <cstdint>

namespace pelorin::base {

struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
  bool valid = false;

  static constexpr std::int32_t kMicroseconds = 1'000'000;
  static constexpr std::int32_t kNanoseconds = 1'000'000'000;

  static constexpr MediaTime invalid() { return {}; }
  // Invalid when the timescale is not positive.
  static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) {
    return timescale > 0 ? MediaTime{value, timescale, true} : MediaTime{};
  }
  static MediaTime fromNanoseconds(std::int64_t ns) { return make(ns, kNanoseconds); }

  // The same instant in another timescale, rounded half away from zero.
  // Invalid when this time is invalid, the timescale is not positive or the
  // result does not fit 64 bits.
  MediaTime rescaled(std::int32_t newTimescale) const;
  // Seconds as a double; 0 when invalid.
  double seconds() const;

  // Same instant and both valid, or both invalid (timescales may differ).
  bool operator==(const MediaTime& other) const;
  // Invalid times order before every valid time.
  std::strong_ordering operator<=>(const MediaTime& other) const;
};

}  // namespace pelorin::base
