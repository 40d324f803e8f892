#include "platform/audio/sample_clock.h"

#include <cmath>

namespace pelorin::audio {

SampleClock::SampleClock(double rate) : rate_(rate), window_(static_cast<std::int64_t>(rate * kWindowSeconds)) {}

std::int64_t SampleClock::nanosOf(std::int64_t frames) const {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1e9 / rate_));
}

void SampleClock::reset() {
  count_ = 0;
  placement_.reset();
  placedAt_ = 0;
  earliest_.clear();
  latest_.clear();
}

std::int64_t SampleClock::stamp(std::int64_t captured, std::int64_t frames) {
  const std::int64_t elapsed = nanosOf(count_);
  const std::int64_t offset = captured - elapsed;
  while (!earliest_.empty() && earliest_.back().second >= offset) earliest_.pop_back();
  earliest_.emplace_back(count_, offset);
  while (!latest_.empty() && latest_.back().second <= offset) latest_.pop_back();
  latest_.emplace_back(count_, offset);
  while (earliest_.front().first < count_ - window_) earliest_.pop_front();
  while (latest_.front().first < count_ - window_) latest_.pop_front();

  if (!placement_ || offset < *placement_ - kTolerance) {
    placement_ = offset;
    placedAt_ = count_;
  } else {
    const std::int64_t soonest = earliest_.front().second;
    const bool wholeWindow = count_ - placedAt_ >= window_;
    if (wholeWindow && soonest - *placement_ > kTolerance && latest_.front().second - soonest < kSteady) {
      placement_ = soonest;
      placedAt_ = count_;
    }
  }
  count_ += frames;
  return *placement_ + elapsed;
}

}  // namespace pelorin::audio
