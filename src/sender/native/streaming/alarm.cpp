/*
 * Keeps one delayed task posted for the current schedule and stores the callable separately from
 * it. The posted task carries only a weak pointer and a generation number, so Schedule can swap
 * the callable without posting again when the due time is unchanged. Fire ignores a task whose
 * generation is no longer the latest.
 */
#include "sender/native/streaming/alarm.h"

namespace pelo::streaming {

Alarm::~Alarm() { Withdraw(); }

void Alarm::Schedule(std::function<void()> task, Clock::time_point when) {
  task_ = std::move(task);
  if (posted_.sequence != 0 && when == due_) return;  // the posted task serves
  Withdraw();
  due_ = when;
  const std::uint64_t generation = ++generation_;
  posted_ = task_runner_.PostCancelableTaskWithDelay(
      [weak = weak_factory_.GetWeakPtr(), generation] {
        if (Alarm* alarm = weak.get()) alarm->Fire(generation);
      },
      when - now_());
}

void Alarm::Cancel() {
  task_ = nullptr;
  // Makes Fire ignore the old task should it still run.
  ++generation_;
  Withdraw();
}

void Alarm::Withdraw() {
  if (posted_.sequence == 0) return;
  task_runner_.CancelDelayedTask(posted_);
  posted_ = {};
}

void Alarm::Fire(std::uint64_t generation) {
  if (generation != generation_) return;
  // Cleared before the callable runs, so that rescheduling from inside it for the same due time
  // posts a new task.
  posted_ = {};
  if (!task_) return;
  // The task may schedule this alarm again.
  std::function<void()> task = std::move(task_);
  // A moved-from function has an unspecified state; is_scheduled() needs it to be empty.
  task_ = nullptr;
  task();
}

}  // namespace pelo::streaming
