/*
 * Tasks wait either in a ready queue, run in order, or in a map sorted by due time and then by
 * sequence number. Posting takes the mutex and wakes any waiter. RunNextTask() moves due tasks to
 * the queue, takes one and calls it with the mutex released, so a running task may itself post or
 * cancel. AdvanceClock() steps the shared FakeClock from one due time to the next and drains the
 * queue at each stop.
 */
#include "sender/native/streaming/testing/fake_task_runner.h"

#include <algorithm>

#include "sender/native/streaming/testing/fake_clock.h"

namespace pelo::streaming {

FakeTaskRunner::FakeTaskRunner() : owner_(std::this_thread::get_id()) { FakeClock::Reset(); }

FakeTaskRunner::~FakeTaskRunner() {
  // Captures are destroyed outside the lock: they may post.
  std::deque<Task> ready;
  std::map<std::pair<Clock::time_point, std::uint64_t>, Task> delayed;
  // Declared after the two containers, so it is released before they are destroyed.
  std::lock_guard lock(mutex_);
  ready.swap(ready_);
  delayed.swap(delayed_);
}

void FakeTaskRunner::PostTask(Task task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  posted_.notify_all();
}

void FakeTaskRunner::PostTaskWithDelay(Task task, Clock::duration delay) {
  PostCancelableTaskWithDelay(std::move(task), delay);
}

TaskRunner::DelayedTaskId FakeTaskRunner::PostCancelableTaskWithDelay(Task task, Clock::duration delay) {
  DelayedTaskId id;
  {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero. The sequence number makes the key unique and keeps tasks
    // with the same due time in posting order.
    id = {FakeClock::now() + std::max(delay, Clock::duration::zero()), sequence_++};
    delayed_.emplace(std::make_pair(id.due, id.sequence), std::move(task));
  }
  posted_.notify_all();
  return id;
}

void FakeTaskRunner::CancelDelayedTask(const DelayedTaskId& id) {
  if (id.sequence == 0) return;
  // Declared before the lock, so the task's captures are destroyed after the mutex is released. A
  // task that already moved to ready_ is no longer found here and still runs.
  decltype(delayed_)::node_type withdrawn;
  std::lock_guard lock(mutex_);
  withdrawn = delayed_.extract(std::make_pair(id.due, id.sequence));
}

bool FakeTaskRunner::IsRunningOnTaskRunner() { return std::this_thread::get_id() == owner_; }

ClockNowFunctionPtr FakeTaskRunner::now_function() const { return &FakeClock::now; }

// The caller must hold mutex_. Due tasks go behind those already ready.
void FakeTaskRunner::ScheduleDueTasks() {
  const Clock::time_point now = FakeClock::now();
  while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
    auto node = delayed_.extract(delayed_.begin());
    ready_.push_back(std::move(node.mapped()));
  }
}

bool FakeTaskRunner::RunNextTask() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    ScheduleDueTasks();
    if (ready_.empty()) return false;
    task = std::move(ready_.front());
    ready_.pop_front();
  }
  task();
  return true;
}

std::size_t FakeTaskRunner::RunTasksUntilIdle() {
  std::size_t ran = 0;
  while (RunNextTask()) ++ran;
  return ran;
}

void FakeTaskRunner::AdvanceClock(Clock::duration by) {
  // Fixed before any task runs. With `by` at 100 ms and a task due at 30 ms that posts another
  // with a delay of 50 ms, the clock stops at 30, 80 and 100 ms.
  const Clock::time_point end = FakeClock::now() + by;
  RunTasksUntilIdle();
  for (;;) {
    Clock::time_point next;
    {
      std::lock_guard lock(mutex_);
      if (delayed_.empty() || delayed_.begin()->first.first > end) break;
      // The maximum keeps the clock from stepping back when a task is already overdue, for
      // instance one just posted by another thread.
      next = std::max(delayed_.begin()->first.first, FakeClock::now());
    }
    FakeClock::SetNow(next);
    RunTasksUntilIdle();
  }
  FakeClock::SetNow(end);
  RunTasksUntilIdle();
}

bool FakeTaskRunner::WaitForPostedTask(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held, as ScheduleDueTasks() requires.
  return posted_.wait_for(lock, limit, [this] {
    ScheduleDueTasks();
    return !ready_.empty();
  });
}

std::size_t FakeTaskRunner::ready_task_count() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::size_t FakeTaskRunner::delayed_task_count() const {
  std::lock_guard lock(mutex_);
  return delayed_.size();
}

std::optional<Clock::time_point> FakeTaskRunner::NextDelayedTaskDue() const {
  std::lock_guard lock(mutex_);
  if (delayed_.empty()) return std::nullopt;
  return delayed_.begin()->first.first;
}

}  // namespace pelo::streaming
