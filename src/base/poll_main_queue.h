#pragma once
// A MainQueue on poll(2) and the real monotonic clock, for programs and tests
// without Qt. run() serves tasks, timers and descriptors until quit().
#include <memory>

#include "base/main_queue.h"

namespace pelorin::base {

class PollMainQueue final : public MainQueue {
 public:
  PollMainQueue();
  ~PollMainQueue() override;

  void post(Task task) override;
  TimerId postAfter(Duration delay, Task task) override;
  TimerId repeating(Duration interval, Task task) override;
  void cancel(TimerId id) override;
  WatchId watch(int fd, unsigned events, IoHandler handler) override;
  void updateWatch(WatchId id, unsigned events) override;
  void unwatch(WatchId id) override;
  TimePoint now() const override;
  bool isCurrent() const override;

  // Runs until quit() (from any thread). The calling thread becomes the main thread.
  void run();
  // Runs until `done` returns true or `limit` of real time passes; true when done.
  bool runUntil(const std::function<bool()>& done, Duration limit);
  void quit();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pelorin::base
