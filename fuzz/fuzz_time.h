#pragma once
#include <cstdint>

namespace pelorin::fuzzing {

// The instant device authentication is checked at (2026-06-01 00:00 UTC), so
// the seeds' certificates stay valid whatever day the fuzzer runs.
inline constexpr std::int64_t kFuzzNow = 1780272000;

}  // namespace pelorin::fuzzing
