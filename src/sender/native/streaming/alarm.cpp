#include "sender/native/streaming/alarm.h"

namespace pelo::streaming {

void Alarm::Schedule(std::function<void()> task, Clock::time_point when) {
  task_ = std::move(task);
  due_ = when;
  const std::uint64_t generation = ++generation_;
  task_runner_.PostTaskWithDelay(
      [weak = weak_factory_.GetWeakPtr(), generation] {
        if (Alarm* alarm = weak.get()) alarm->Fire(generation);
      },
      when - now_());
}

void Alarm::Cancel() {
  task_ = nullptr;
  ++generation_;
}

void Alarm::Fire(std::uint64_t generation) {
  if (generation != generation_ || !task_) return;
  // The task may schedule this alarm again.
  std::function<void()> task = std::move(task_);
  task_ = nullptr;
  task();
}

}  // namespace pelo::streaming
