#pragma once
// Where the streaming layer runs its work: one thread per session runs the
// tasks posted to its runner, immediate ones in order and delayed ones when
// their time on the runner's clock has come.
#include <cstdint>
#include <functional>

#include "sender/native/streaming/clock.h"

namespace pelo::streaming {

class TaskRunner {
 public:
  using Task = std::function<void()>;

  virtual ~TaskRunner() = default;

  // Any thread. Runs after every task posted before it.
  virtual void PostTask(Task task) = 0;
  // Any thread. Runs once `delay` has passed on the runner's clock (a delay
  // of 0 or less runs like PostTask, but after the tasks already due).
  virtual void PostTaskWithDelay(Task task, Clock::duration delay) = 0;
  // A delayed task that can be withdrawn until it starts: a timer that moves
  // need not wake the runner at its old time.
  struct DelayedTaskId {
    Clock::time_point due{};
    std::uint64_t sequence = 0;
  };
  // Any thread. As PostTaskWithDelay.
  virtual DelayedTaskId PostCancelableTaskWithDelay(Task task, Clock::duration delay) {
    PostTaskWithDelay(std::move(task), delay);
    return {};
  }
  // Any thread. The task never runs, unless it is already due or running;
  // a runner that cannot withdraw tasks lets it run.
  virtual void CancelDelayedTask(const DelayedTaskId& id) { (void)id; }
  // True on the thread that runs the tasks.
  virtual bool IsRunningOnTaskRunner() = 0;
  // The clock on which delays are measured: the session's library clock.
  virtual ClockNowFunctionPtr now_function() const { return &Clock::now; }
};

}  // namespace pelo::streaming
