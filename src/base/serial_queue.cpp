#include "base/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace pelorin::base {

struct SerialQueue::State {
  std::string label;
  std::mutex mutex;
  std::condition_variable wakeUp;   // the thread: work or shutdown
  std::condition_variable progress; // waiters: a task finished
  std::deque<Task> ready;
  std::map<std::pair<TimePoint, std::uint64_t>, Task> delayed;  // due, then order of posting
  std::uint64_t nextOrder = 0;
  bool busy = false;
  bool stopping = false;
  bool virtualClock = false;
  TimePoint virtualNow{};  // only with virtualClock
  std::thread::id threadId;
  std::thread thread;

  // Under mutex.
  TimePoint clockNow() const { return virtualClock ? virtualNow : std::chrono::steady_clock::now(); }

  // Under mutex.
  bool idle() const {
    bool dueWaiting = !delayed.empty() && delayed.begin()->first.first <= clockNow();
    return ready.empty() && !busy && !dueWaiting;
  }

  // Under mutex.
  void promoteDue(TimePoint now) {
    while (!delayed.empty() && delayed.begin()->first.first <= now) {
      ready.push_back(std::move(delayed.begin()->second));
      delayed.erase(delayed.begin());
    }
  }

  bool enqueue(Task task) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    ready.push_back(std::move(task));
    wakeUp.notify_one();
    return true;
  }

  void loop() {
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    pthread_setname_np(pthread_self(), name.c_str());
    std::unique_lock lock(mutex);
    while (true) {
      // Once stopping, delayed tasks that were not due are never run.
      if (!stopping) promoteDue(clockNow());
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        busy = true;
        lock.unlock();
        if (task) task();
        task = nullptr;  // its captures die outside the lock
        lock.lock();
        busy = false;
        progress.notify_all();
        continue;
      }
      if (stopping) return;
      if (delayed.empty() || virtualClock) {
        wakeUp.wait(lock);
      } else {
        // A copy: the task may leave the map (a stopping queue takes it)
        // while this waits, and the wait reads its deadline on waking.
        const TimePoint due = delayed.begin()->first.first;
        wakeUp.wait_until(lock, due);
      }
    }
  }
};

SerialQueue::SerialQueue(std::string label, VirtualClock) : SerialQueue(std::move(label), true) {}

SerialQueue::SerialQueue(std::string label) : SerialQueue(std::move(label), false) {}

SerialQueue::SerialQueue(std::string label, bool virtualClock) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  state_->virtualClock = virtualClock;
  // The thread waits on the mutex until its id is recorded.
  std::lock_guard lock(state_->mutex);
  state_->thread = std::thread([state = state_] { state->loop(); });
  state_->threadId = state_->thread.get_id();
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(state_->mutex);
    state_->promoteDue(state_->clockNow());
    state_->stopping = true;
    state_->wakeUp.notify_one();
  }
  if (isCurrent()) {
    // Destroyed by one of its own tasks: the thread ends on its own once the
    // queued work is done; it keeps the state alive until then.
    state_->thread.detach();
    return;
  }
  state_->thread.join();
}

const std::string& SerialQueue::label() const { return state_->label; }

void SerialQueue::async(Task task) { state_->enqueue(std::move(task)); }

void SerialQueue::asyncAfter(Duration delay, Task task) {
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  TimePoint due = state_->clockNow() + std::max(delay, Duration::zero());
  state_->delayed.emplace(std::make_pair(due, state_->nextOrder++), std::move(task));
  state_->wakeUp.notify_one();
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {  // waiting on ourselves would never end
    task();
    return;
  }
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  bool queued = state_->enqueue([&] {
    task();
    std::lock_guard lock(doneMutex);
    done = true;
    doneCv.notify_one();
  });
  if (!queued) return;
  std::unique_lock lock(doneMutex);
  doneCv.wait(lock, [&] { return done; });
}

void SerialQueue::waitUntilIdle() {
  if (isCurrent()) return;
  std::unique_lock lock(state_->mutex);
  state_->progress.wait(lock, [&] {
    if (state_->stopping && state_->ready.empty() && !state_->busy) return true;
    return state_->idle();
  });
}

TimePoint SerialQueue::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->clockNow();
}

void SerialQueue::advanceClock(Duration by) {
  if (isCurrent() || !state_->virtualClock) return;
  std::unique_lock lock(state_->mutex);
  State& s = *state_;
  const TimePoint target = s.virtualNow + std::max(by, Duration::zero());
  while (true) {
    s.progress.wait(lock, [&] { return (s.stopping && s.ready.empty() && !s.busy) || s.idle(); });
    if (s.stopping) return;
    if (s.delayed.empty() || s.delayed.begin()->first.first > target) break;
    // Stop at the next due time so each task sees the clock it was due at.
    s.virtualNow = std::max(s.virtualNow, s.delayed.begin()->first.first);
    s.wakeUp.notify_one();
  }
  s.virtualNow = target;
}

bool SerialQueue::isCurrent() const { return state_->threadId == std::this_thread::get_id(); }

}  // namespace pelorin::base
