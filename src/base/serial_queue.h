#pragma once
// A named thread running tasks one at a time in FIFO order: our stand-in for
// the serial queues "app.pelorin.capture", "app.pelorin.performance-journal"…
#include <functional>
#include <memory>
#include <string>

#include "base/time.h"

namespace pelorin::base {

class SerialQueue {
 public:
  using Task = std::function<void()>;

  // Starts the thread; its system name is the label's last 15 characters.
  explicit SerialQueue(std::string label);
  // Tests: delayed tasks fall due on a clock that moves only by advanceClock().
  struct VirtualClock {};
  SerialQueue(std::string label, VirtualClock);
  // Runs the tasks already queued (not the delayed ones that are not due),
  // then ends the thread. Tasks posted during shutdown are dropped.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;

  // Any thread.
  void async(Task task);
  // Any thread: runs `task` once `delay` has passed on the queue's clock.
  void asyncAfter(Duration delay, Task task);
  // The clock delayed tasks fall due on: the steady clock, or the virtual one.
  TimePoint now() const;
  // Virtual clock only; any thread but the queue's own. Moves the clock to
  // now + `by`, stopping at each delayed task that falls due on the way to run
  // it and what it queues; returns when nothing due is left.
  void advanceClock(Duration by);
  // Any thread but the queue's own: runs `task` and returns when it has run.
  void sync(const Task& task);
  // Any thread but the queue's own: returns once every task that was due has
  // run and nothing due is waiting (delayed tasks not yet due are ignored).
  void waitUntilIdle();
  bool isCurrent() const;

 private:
  SerialQueue(std::string label, bool virtualClock);
  struct State;
  // Shared with the thread, which may outlive this object when the queue is
  // destroyed by one of its own tasks.
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::base
