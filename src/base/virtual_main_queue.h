#pragma once
// A MainQueue whose clock moves only when the test says so. Posted tasks and
// descriptor events are served by the run calls below; timers fire in the
// order of their due time (then creation) as advance() passes them.
#include <memory>

#include "base/main_queue.h"

namespace pelorin::base {

class VirtualMainQueue final : public MainQueue {
 public:
  // The clock starts at an arbitrary fixed instant.
  VirtualMainQueue();
  ~VirtualMainQueue() override;

  void post(Task task) override;
  TimerId postAfter(Duration delay, Task task) override;
  TimerId repeating(Duration interval, Task task) override;
  void cancel(TimerId id) override;
  WatchId watch(int fd, unsigned events, IoHandler handler) override;
  void updateWatch(WatchId id, unsigned events) override;
  void unwatch(WatchId id) override;
  TimePoint now() const override;
  bool isCurrent() const override;

  // Runs posted tasks, timers due at the current instant and ready
  // descriptors (without waiting) until nothing is left to do at this
  // instant. Returns how many handlers ran.
  std::size_t runUntilIdle();
  // Moves the clock forward by `by`, stopping at each due timer to run it and
  // then runUntilIdle(). The clock ends exactly at now + by.
  void advance(Duration by);
  // Serves posted tasks and descriptors, waiting on real descriptors for up to
  // `realLimit` of real time, without moving the virtual clock, until `done`.
  // For tests with real sockets. True when done.
  bool runUntil(const std::function<bool()>& done, Duration realLimit = std::chrono::seconds(10));
  // Number of timers still scheduled.
  std::size_t pendingTimers() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorin::base
