#pragma once
// A task runner for tests on the FakeClock: tasks may be posted from any
// thread, but only run when the test calls RunTasksUntilIdle() or
// AdvanceClock() on its own thread, which counts as the runner's thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "sender/native/streaming/task_runner.h"

namespace pelo::streaming {

class FakeTaskRunner final : public TaskRunner {
 public:
  // Resets the FakeClock to its start.
  FakeTaskRunner();
  ~FakeTaskRunner() override;

  void PostTask(Task task) override;
  void PostTaskWithDelay(Task task, Clock::duration delay) override;
  DelayedTaskId PostCancelableTaskWithDelay(Task task, Clock::duration delay) override;
  void CancelDelayedTask(const DelayedTaskId& id) override;
  bool IsRunningOnTaskRunner() override;
  ClockNowFunctionPtr now_function() const override;

  // Runs posted tasks and delayed tasks that are due, until none is left.
  // Returns how many ran.
  std::size_t RunTasksUntilIdle();
  // Runs the first ready task, if any. True when one ran.
  bool RunNextTask();
  // Moves the FakeClock forward, stopping at each due delayed task to run it
  // (and what it posts). The clock ends exactly `by` later.
  void AdvanceClock(Clock::duration by);
  // Waits (real time, at most `limit`) until some task is ready to run: for
  // tasks posted by other threads, such as a socket's reader.
  bool WaitForPostedTask(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::size_t ready_task_count() const;
  std::size_t delayed_task_count() const;
  // Due time of the earliest delayed task; none without one.
  std::optional<Clock::time_point> NextDelayedTaskDue() const;

 private:
  void ScheduleDueTasks();

  const std::thread::id owner_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<Task> ready_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed_;
  std::uint64_t sequence_ = 1;  // 0: no task (DelayedTaskId{})
};

}  // namespace pelo::streaming
