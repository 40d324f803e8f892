#pragma once
// A one-shot timer on a task runner that can be moved or cancelled: only the
// latest Schedule() fires, and nothing fires after Cancel() or destruction.
// A moved or cancelled alarm withdraws its task from the runner, so the
// runner does not wake for it. Used on the task runner's thread only.
#include <cstdint>
#include <functional>

#include "sender/native/streaming/clock.h"
#include "sender/native/streaming/task_runner.h"
#include "sender/native/streaming/weak_ptr.h"

namespace pelo::streaming {

class Alarm {
 public:
  Alarm(ClockNowFunctionPtr now, TaskRunner& task_runner) : now_(now), task_runner_(task_runner) {}
  ~Alarm();
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Runs `task` at `when` (at once, after what is queued, when that is past).
  void Schedule(std::function<void()> task, Clock::time_point when);
  void ScheduleFromNow(std::function<void()> task, Clock::duration delay) {
    Schedule(std::move(task), now_() + delay);
  }
  void Cancel();
  bool is_scheduled() const { return static_cast<bool>(task_); }
  // When the scheduled task is due; meaningless while nothing is scheduled.
  Clock::time_point due_time() const { return due_; }

 private:
  void Fire(std::uint64_t generation);
  // Withdraws the task posted for the current schedule, if any.
  void Withdraw();

  const ClockNowFunctionPtr now_;
  TaskRunner& task_runner_;
  std::function<void()> task_;
  Clock::time_point due_{};
  std::uint64_t generation_ = 0;
  TaskRunner::DelayedTaskId posted_;  // sequence 0: none
  WeakPtrFactory<Alarm> weak_factory_{this};
};

}  // namespace pelo::streaming
