#pragma once
// The task runner of a session thread: RunUntilStopped() serves tasks on the
// calling thread until RequestStopSoon(); with nothing to do it waits for a
// post, for the next delayed task, or at most the idle wait.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "sender/native/streaming/task_runner.h"

namespace pelo::streaming {

class TaskRunnerImpl final : public TaskRunner {
 public:
  static constexpr Clock::duration kDefaultIdleWait = std::chrono::milliseconds(100);

  explicit TaskRunnerImpl(ClockNowFunctionPtr now, Clock::duration idle_wait = kDefaultIdleWait);
  ~TaskRunnerImpl() override;
  TaskRunnerImpl(const TaskRunnerImpl&) = delete;
  TaskRunnerImpl& operator=(const TaskRunnerImpl&) = delete;

  void PostTask(Task task) override;
  void PostTaskWithDelay(Task task, Clock::duration delay) override;
  DelayedTaskId PostCancelableTaskWithDelay(Task task, Clock::duration delay) override;
  void CancelDelayedTask(const DelayedTaskId& id) override;
  bool IsRunningOnTaskRunner() override;
  ClockNowFunctionPtr now_function() const override { return now_; }

  // Runs tasks on the calling thread until a stop request has been served.
  void RunUntilStopped();
  // Any thread. The runner finishes the tasks posted before this call, then
  // RunUntilStopped() returns. Later tasks and delayed tasks never run.
  void RequestStopSoon();

  Clock::duration idle_wait() const { return idle_wait_; }

 private:
  // Moves delayed tasks that are due into `ready_`, earliest first.
  void ScheduleDueTasks(Clock::time_point now);
  // After a post: wakes the runner if it sleeps.
  void Wake();
  // Sleeps until a post after `seen` was read, or `timeout` has passed.
  void Sleep(std::uint32_t seen, Clock::duration timeout);

  const ClockNowFunctionPtr now_;
  const Clock::duration idle_wait_;
  std::mutex mutex_;
  // Counts posts. The runner sleeps on it with a futex rather than a
  // condition variable: waking from one leaves the mutex marked contended,
  // which costs a system call at every unlock that follows a wake.
  std::atomic<std::uint32_t> posts_{0};
  std::atomic<bool> sleeping_{false};
  std::deque<Task> ready_;
  // Keyed by due time, then by posting order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed_;
  std::uint64_t sequence_ = 1;  // 0: no task (DelayedTaskId{})
  bool stop_posted_ = false;
  std::thread::id running_thread_;
};

}  // namespace pelo::streaming
