#include "sender/native/streaming/task_runner_impl.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace pelo::streaming {

// The count is the futex word itself.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(std::atomic<std::uint32_t>) == 4);

TaskRunnerImpl::TaskRunnerImpl(ClockNowFunctionPtr now, Clock::duration idle_wait)
    : now_(now), idle_wait_(std::max(idle_wait, Clock::duration(1))) {}

TaskRunnerImpl::~TaskRunnerImpl() = default;

void TaskRunnerImpl::PostTask(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stop_posted_) return;
    ready_.push_back(std::move(task));
  }
  Wake();
}

void TaskRunnerImpl::PostTaskWithDelay(Task task, Clock::duration delay) {
  PostCancelableTaskWithDelay(std::move(task), delay);
}

TaskRunner::DelayedTaskId TaskRunnerImpl::PostCancelableTaskWithDelay(Task task, Clock::duration delay) {
  const Clock::time_point due = now_() + std::max(delay, Clock::duration::zero());
  DelayedTaskId id{due, 0};
  {
    std::lock_guard lock(mutex_);
    if (stop_posted_) return id;
    id.sequence = sequence_++;
    delayed_.emplace(std::make_pair(due, id.sequence), std::move(task));
  }
  Wake();
  return id;
}

void TaskRunnerImpl::CancelDelayedTask(const DelayedTaskId& id) {
  if (id.sequence == 0) return;
  decltype(delayed_)::node_type withdrawn;
  std::lock_guard lock(mutex_);
  withdrawn = delayed_.extract(std::make_pair(id.due, id.sequence));
  // Its captures are destroyed once the lock is released (declared first).
}

bool TaskRunnerImpl::IsRunningOnTaskRunner() {
  std::lock_guard lock(mutex_);
  return running_thread_ == std::this_thread::get_id();
}

void TaskRunnerImpl::RequestStopSoon() {
  {
    std::lock_guard lock(mutex_);
    if (stop_posted_) return;
    stop_posted_ = true;
    // An empty task stands for the stop: everything before it still runs.
    ready_.push_back(Task());
  }
  Wake();
}

void TaskRunnerImpl::Wake() {
  posts_.fetch_add(1);
  // A runner that read the count before this post either sees it changed
  // when it goes to sleep, or is seen sleeping here.
  if (sleeping_.load()) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&posts_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void TaskRunnerImpl::Sleep(std::uint32_t seen, Clock::duration timeout) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  const timespec relative{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Returns at once if a post came after `seen`; early wake-ups only make
  // the runner look at its queues again.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&posts_), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
}

void TaskRunnerImpl::ScheduleDueTasks(Clock::time_point now) {
  while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
    auto node = delayed_.extract(delayed_.begin());
    ready_.push_back(std::move(node.mapped()));
  }
}

void TaskRunnerImpl::RunUntilStopped() {
  {
    std::lock_guard lock(mutex_);
    running_thread_ = std::this_thread::get_id();
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!stop_posted_) ScheduleDueTasks(now_());
    if (ready_.empty()) {
      Clock::duration wait = idle_wait_;
      if (!delayed_.empty()) {
        wait = std::clamp(delayed_.begin()->first.first - now_(), Clock::duration(0), idle_wait_);
      }
      // Read under the lock that guards the queues just found empty: any
      // post that this check missed changes the count afterwards.
      const std::uint32_t seen = posts_.load();
      sleeping_.store(true);
      lock.unlock();
      Sleep(seen, wait);
      sleeping_.store(false);
      lock.lock();
      continue;
    }
    Task task = std::move(ready_.front());
    ready_.pop_front();
    if (!task) break;  // the stop request
    lock.unlock();
    task();
    // Destroy what the task captured before taking the lock again.
    task = nullptr;
    lock.lock();
  }
  // What never ran is destroyed outside the lock: its captures may post.
  std::deque<Task> dropped = std::move(ready_);
  auto dropped_delayed = std::move(delayed_);
  ready_.clear();
  delayed_.clear();
  running_thread_ = std::thread::id();
  lock.unlock();
}

}  // namespace pelo::streaming
