/*
 * Runs posted tasks, timers and descriptor watches on a clock that stands still until advance()
 * moves it. Most calls pass straight to LoopCore, which reads the time from State::clock. The
 * thread that calls runUntilIdle(), advance() or runUntil() does the work and becomes the one
 * isCurrent() recognises.
 */
#include "base/virtual_main_queue.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/loop_core.h"

namespace pelorin::base {

struct VirtualMainQueue::State {
  // Far from the epoch so that "now - something" never goes below it.
  TimePoint clock{std::chrono::hours(24 * 365)};
  // The lambda keeps the address of this State, so the State must not move; the queue holds it by
  // pointer.
  detail::LoopCore core{[this] { return clock; }};
  std::atomic<std::thread::id> owner{std::this_thread::get_id()};
};

VirtualMainQueue::VirtualMainQueue() : state_(std::make_unique<State>()) {}
VirtualMainQueue::~VirtualMainQueue() { state_->core.discardAll(); }

void VirtualMainQueue::post(Task task) { state_->core.post(std::move(task)); }
MainQueue::TimerId VirtualMainQueue::postAfter(Duration delay, Task task) {
  return state_->core.addTimer(delay, Duration::zero(), std::move(task));
}
MainQueue::TimerId VirtualMainQueue::repeating(Duration interval, Task task) {
  // postAfter() passes a zero period for a timer that fires once, so a repeating interval of zero
  // is raised to 1 ns.
  return state_->core.addTimer(interval, std::max(interval, Duration(1)), std::move(task));
}
void VirtualMainQueue::cancel(TimerId id) { state_->core.cancel(id); }
MainQueue::WatchId VirtualMainQueue::watch(int fd, unsigned events, IoHandler handler) {
  return state_->core.watch(fd, events, std::move(handler));
}
void VirtualMainQueue::updateWatch(WatchId id, unsigned events) { state_->core.updateWatch(id, events); }
void VirtualMainQueue::unwatch(WatchId id) { state_->core.unwatch(id); }
TimePoint VirtualMainQueue::now() const { return state_->clock; }
bool VirtualMainQueue::isCurrent() const { return state_->owner.load() == std::this_thread::get_id(); }

std::size_t VirtualMainQueue::runUntilIdle() {
  state_->owner = std::this_thread::get_id();
  std::size_t total = 0;
  while (true) {
    std::size_t ran = state_->core.runPosted();
    while (state_->core.fireNextDue()) ++ran;
    ran += state_->core.pollOnce(Duration::zero());
    // Something may have been posted during the poll, so an empty round alone does not mean idle.
    if (ran == 0 && !state_->core.hasPosted()) return total;
    total += ran;
  }
}

void VirtualMainQueue::advance(Duration by) {
  // Work already waiting runs at the old time, so the timers it sets count from there.
  runUntilIdle();
  // A negative step counts as zero; the clock never goes back.
  TimePoint target = state_->clock + std::max(by, Duration::zero());
  while (true) {
    auto due = state_->core.nextDue();
    if (!due || *due > target) break;
    // Time stops at each due timer, so its task sees its own due time in now(). With timers due in
    // 10 and 30 ms, advancing by 20 ms fires the first at 10, ends at 20 and leaves the second
    // pending.
    state_->clock = std::max(state_->clock, *due);
    state_->core.fireNextDue();
    runUntilIdle();
  }
  state_->clock = target;
  runUntilIdle();
}

// The limit is real time; the virtual clock stays put, so timers due later do not fire here. One
// round runs before the limit is checked, even when it is zero.
bool VirtualMainQueue::runUntil(const std::function<bool()>& done, Duration realLimit) {
  state_->owner = std::this_thread::get_id();
  auto deadline = std::chrono::steady_clock::now() + realLimit;
  while (true) {
    // One round at a time, with `done` checked in between, so a descriptor
    // that stays ready cannot keep us from noticing.
    state_->core.runPosted();
    while (state_->core.fireNextDue()) {
    }
    if (done()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    // Short waits so that a `done` flipped by another thread is seen soon.
    Duration wait = state_->core.hasPosted() ? Duration::zero()
                                             : std::min<Duration>(left, std::chrono::milliseconds(20));
    state_->core.pollOnce(wait);
  }
}

std::size_t VirtualMainQueue::pendingTimers() const { return state_->core.pendingTimers(); }

}  // namespace pelorin::base
