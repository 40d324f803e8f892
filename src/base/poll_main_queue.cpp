/*
 * Drives a LoopCore with the steady clock. The queue's methods forward to that core, while run()
 * and runUntil() repeat iterate() on the calling thread, which becomes the owner isCurrent()
 * compares with. quit() sets a flag that both loops test between steps and clear on leaving, so
 * the queue can be run again.
 */
#include "base/poll_main_queue.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "base/loop_core.h"

namespace pelorin::base {

struct PollMainQueue::State {
  detail::LoopCore core{[] { return std::chrono::steady_clock::now(); }};
  std::atomic<std::thread::id> owner{std::this_thread::get_id()};
  std::atomic<bool> quitting{false};

  // One round: posted tasks, due timers, then descriptors, waiting (only when
  // nothing ran) at most until the next timer or `deadline`.
  void iterate(std::optional<TimePoint> deadline) {
    std::size_t ran = core.runPosted();
    // Tasks that quit end the round here; due timers stay scheduled for a later run.
    if (quitting) return;
    ran += core.fireAllDue();
    if (quitting) return;
    std::optional<TimePoint> until = core.nextDue();
    // The earlier instant wins: a timer due in 50 ms and a deadline in 20 ms give a 20 ms wait.
    if (deadline && (!until || *deadline < *until)) until = deadline;
    std::optional<Duration> timeout;
    // After running work, only look at descriptors: the caller's condition
    // may have changed.
    if (ran > 0 || core.hasPosted()) {
      timeout = Duration::zero();
    } else if (until) {
      timeout = std::max(Duration::zero(), *until - std::chrono::steady_clock::now());
    }
    core.pollOnce(timeout);
  }
};

PollMainQueue::PollMainQueue() : state_(std::make_unique<State>()) {}
PollMainQueue::~PollMainQueue() { state_->core.discardAll(); }

void PollMainQueue::post(Task task) { state_->core.post(std::move(task)); }
MainQueue::TimerId PollMainQueue::postAfter(Duration delay, Task task) {
  return state_->core.addTimer(delay, Duration::zero(), std::move(task));
}
MainQueue::TimerId PollMainQueue::repeating(Duration interval, Task task) {
  // Kept above zero because a zero interval marks a one-shot timer in the core.
  return state_->core.addTimer(interval, std::max(interval, Duration(1)), std::move(task));
}
void PollMainQueue::cancel(TimerId id) { state_->core.cancel(id); }
MainQueue::WatchId PollMainQueue::watch(int fd, unsigned events, IoHandler handler) {
  return state_->core.watch(fd, events, std::move(handler));
}
void PollMainQueue::updateWatch(WatchId id, unsigned events) { state_->core.updateWatch(id, events); }
void PollMainQueue::unwatch(WatchId id) { state_->core.unwatch(id); }
TimePoint PollMainQueue::now() const { return std::chrono::steady_clock::now(); }
bool PollMainQueue::isCurrent() const { return state_->owner.load() == std::this_thread::get_id(); }

void PollMainQueue::run() {
  state_->owner = std::this_thread::get_id();
  while (!state_->quitting) state_->iterate(std::nullopt);
  // Cleared on leaving, not on entry, so a quit() made before run() still ends it at once.
  state_->quitting = false;
}

bool PollMainQueue::runUntil(const std::function<bool()>& done, Duration limit) {
  state_->owner = std::this_thread::get_id();
  TimePoint deadline = now() + limit;
  bool result = false;
  while (true) {
    if (done()) {
      result = true;
      break;
    }
    // Tested after done(), so a condition met in the last round counts even past the deadline, and
    // a zero limit still checks once.
    if (state_->quitting || now() >= deadline) break;
    state_->iterate(deadline);
  }
  state_->quitting = false;
  return result;
}

void PollMainQueue::quit() {
  state_->quitting = true;
  // The flag is set first, so the woken loop finds it; without the wake, a wait with no timer
  // could go on indefinitely.
  state_->core.wake();
}

}  // namespace pelorin::base
