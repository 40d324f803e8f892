/*
 * Turns arrival times into host times from one offset, the placement, plus the duration of the
 * frames counted so far. Each call to stamp measures how far its arrival lies from that count,
 * keeps the least and greatest such offsets of a sliding window, and decides from them whether the
 * placement moves. Moving it earlier leaves a debt of stale frames, which this call and the next
 * ones pay off from the front of their sound.
 */
#include "platform/audio/sample_clock.h"

#include <algorithm>
#include <cmath>

namespace pelorin::audio {

SampleClock::SampleClock(double rate)
    : rate_(rate),
      window_(static_cast<std::int64_t>(rate * kWindowSeconds)),
      settle_(static_cast<std::int64_t>(rate * kSettleSeconds)) {}

std::int64_t SampleClock::nanosOf(std::int64_t frames) const {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate_));
}

std::int64_t SampleClock::framesOf(std::int64_t nanos) const {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(nanos) * rate_ / 1e9));
}

void SampleClock::reset() {
  count_ = 0;
  placement_.reset();
  placedAt_ = 0;
  stale_ = 0;
  best_ = mark_ = 0;
  improvedAt_ = 0;
  earliest_.clear();
  latest_.clear();
}

void SampleClock::place(std::int64_t offset) {
  placement_ = offset;
  placedAt_ = count_;
  best_ = mark_ = offset;
  improvedAt_ = count_;
}

SampleClock::Stamp SampleClock::stamp(std::int64_t captured, std::int64_t frames) {
  const std::int64_t offset = captured - nanosOf(count_);
  while (!earliest_.empty() && earliest_.back().second >= offset) earliest_.pop_back();
  earliest_.emplace_back(count_, offset);
  while (!latest_.empty() && latest_.back().second <= offset) latest_.pop_back();
  latest_.emplace_back(count_, offset);
  while (earliest_.front().first < count_ - window_) earliest_.pop_front();
  while (latest_.front().first < count_ - window_) latest_.pop_front();

  if (!placement_) {
    place(offset);
  } else {
    // Improving: a drain is still under way, and the best is not yet known.
    if (offset < mark_ - kImprovement) {
      mark_ = offset;
      improvedAt_ = count_;
    }
    best_ = std::min(best_, offset);
    const std::int64_t soonest = earliest_.front().second;
    if (*placement_ - best_ > kTolerance && count_ - improvedAt_ >= settle_) {
      // At 48000 Hz a placement 50 ms late makes 2400 frames stale: under the new placement, frame
      // count_ + 2400 gets the very time frame count_ had under the old one.
      stale_ += framesOf(*placement_ - best_);
      place(best_);
    } else if (count_ - placedAt_ >= window_ && soonest - *placement_ > kTolerance &&
               latest_.front().second - soonest < kSteady) {
      place(soonest);
    }
  }
  // A debt larger than this buffer carries over: 2400 stale frames use up five buffers of 480
  // whole.
  const std::int64_t dropped = std::min(stale_, frames);
  stale_ -= dropped;
  const Stamp result{*placement_ + nanosOf(count_ + dropped), dropped};
  count_ += frames;
  return result;
}

}  // namespace pelorin::audio
