#pragma once
// Stamps a recording with host times. The frame count is the clock: stamps
// advance by exactly one frame's duration per frame, so the sound keeps the
// pitch it was played at. Arrival times only place that count on the host
// clock, and they are poor witnesses: sound never arrives early, but it
// arrives late by however long a busy machine kept the reader from running,
// and a backlog drains faster than real time, its arrivals less late one
// after the other. So the placement moves only on firm evidence, in one step,
// and never makes the stamps run back over sound already stamped:
// - earlier, once the arrivals have stopped improving for `kSettle` of sound
//   and the best of them shows the placement more than `kTolerance` late (a
//   late start, or any placement made during a backlog). The sound between
//   the old placement and the new one is stale: it is dropped, so the next
//   sound follows the last on the same timeline;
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
  // An arrival this much better than the best before it is still improving.
  static constexpr std::int64_t kImprovement = 2'000'000;  // ns
  static constexpr double kSettleSeconds = 0.5;
  static constexpr double kWindowSeconds = 4.0;

  struct Stamp {
    std::int64_t time = 0;  // host time (ns) of the first frame kept
    std::int64_t stale = 0;  // frames at the front to drop, never delivered
  };

  explicit SampleClock(double rate);

  // Stamps `frames` frames that follow the ones counted so far. `captured`:
  // when the arrival shows the first of them was captured at the latest
  // (ns). When every frame is stale, nothing of them is delivered.
  Stamp stamp(std::int64_t captured, std::int64_t frames);
  // Frames the server skipped (a hole): counted, never delivered.
  void skip(std::int64_t frames) { count_ += frames; }
  // A new recording: no placement, the count from 0.
  void reset();

  std::int64_t count() const { return count_; }

 private:
  std::int64_t nanosOf(std::int64_t frames) const;
  std::int64_t framesOf(std::int64_t nanos) const;
  void place(std::int64_t offset);

  double rate_;
  std::int64_t window_;  // frames
  std::int64_t settle_;  // frames
  std::int64_t count_ = 0;
  std::optional<std::int64_t> placement_;  // host time of frame 0
  std::int64_t placedAt_ = 0;              // count when it was last placed
  std::int64_t stale_ = 0;                 // frames still to drop
  // The best (least) offset since the placement; the count at which the
  // arrivals last improved by `kImprovement` on the mark, and that mark (a
  // slow drain improves a little each time, but steadily).
  std::int64_t best_ = 0;
  std::int64_t mark_ = 0;
  std::int64_t improvedAt_ = 0;
  // (count, arrival − count's duration): the least and the greatest of the
  // window, each kept as a monotonic queue.
  std::deque<std::pair<std::int64_t, std::int64_t>> earliest_, latest_;
};

}  // namespace pelorin::audio
