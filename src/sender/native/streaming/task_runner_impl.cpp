#include "sender/native/streaming/task_runner_impl.h"

#include <algorithm>

namespace pelo::streaming {

TaskRunnerImpl::TaskRunnerImpl(ClockNowFunctionPtr now, Clock::duration idle_wait)
    : now_(now), idle_wait_(std::max(idle_wait, Clock::duration(1))) {}

TaskRunnerImpl::~TaskRunnerImpl() = default;

void TaskRunnerImpl::PostTask(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stop_posted_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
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
  wake_.notify_one();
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
  wake_.notify_one();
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
      wake_.wait_for(lock, wait);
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
