#pragma once
// Stamps a recording with host times. The frame count is the clock: stamps
// advance by exactly one frame's duration per frame, so the sound keeps the
// pitch it was played at. Arrival times only place that count on the host
// clock, and they are poor witnesses: sound never arrives early, but it
// arrives late by however long a busy machine kept the reader from running,
// and a backlog drains faster than real time. So the placement moves only on
// firm evidence, in one step:
// - earlier, at once, when an arrival shows the sound was captured more than
//   `kTolerance` before its stamp (the placement was late);
// - later, when for `kWindow` of sound every arrival was more than
//   `kTolerance` late and the arrivals held steady within `kSteady` (sound
//   the server lost, not a backlog, which rises and drains).
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace pelorin::audio {

class SampleClock {
 public:
  static constexpr std::int64_t kTolerance = 10'000'000;  // ns
  static constexpr std::int64_t kSteady = 40'000'000;     // ns
  static constexpr double kWindowSeconds = 4.0;

  explicit SampleClock(double rate);

  // The host time (ns) of the first of `frames` frames that follow the ones
  // counted so far. `captured`: when the arrival shows the first of them was
  // captured at the latest (ns).
  std::int64_t stamp(std::int64_t captured, std::int64_t frames);
  // Frames the server skipped (a hole): counted, never delivered.
  void skip(std::int64_t frames) { count_ += frames; }
  // A new recording: no placement, the count from 0.
  void reset();

  std::int64_t count() const { return count_; }

 private:
  std::int64_t nanosOf(std::int64_t frames) const;

  double rate_;
  std::int64_t window_;  // frames
  std::int64_t count_ = 0;
  std::optional<std::int64_t> placement_;  // host time of frame 0
  std::int64_t placedAt_ = 0;              // count when it was last placed
  // (count, arrival − count's duration): the least and the greatest of the
  // window, each kept as a monotonic queue.
  std::deque<std::pair<std::int64_t, std::int64_t>> earliest_, latest_;
};

}  // namespace pelorin::audio
