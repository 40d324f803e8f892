#pragma once
// The main queue: the one thread where the model, the control channel,
// discovery and the display code run. Implementations: PollMainQueue (real
// clock, poll(2)), VirtualMainQueue (tests: time moves only when told) and a
// Qt-backed one in the application.
#include <cstdint>
#include <functional>

#include "base/time.h"

namespace pelorin::base {

class MainQueue {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;  // 0 is never a valid id
  using WatchId = std::uint64_t;  // 0 is never a valid id

  // Bit mask of file-descriptor conditions.
  enum IoEvents : unsigned { kReadable = 1u, kWritable = 2u, kError = 4u };
  using IoHandler = std::function<void(unsigned events)>;

  virtual ~MainQueue() = default;

  // Any thread: run `task` on the main thread, after what was posted before.
  virtual void post(Task task) = 0;

  // Main thread only. Runs `task` once after `delay` (negative counts as 0).
  // Timers due at the same instant run in the order they were created.
  virtual TimerId postAfter(Duration delay, Task task) = 0;
  // Main thread only. Runs `task` every `interval` until cancelled; the first
  // run is one interval from now. Intervals below 1 ms count as 1 ms; ticks
  // missed while the thread was busy are skipped, not run in a burst.
  virtual TimerId repeating(Duration interval, Task task) = 0;
  // Main thread only. Unknown or already fired ids are ignored; a timer
  // cancelled from inside another task of the same instant does not run.
  virtual void cancel(TimerId id) = 0;

  // Main thread only. Calls `handler` on the main thread whenever `fd` is in
  // one of the `events` states (kError is always reported). Events 0 pause
  // the watch, errors included. A descriptor closed while watched is reported
  // once with kError; the handler should unwatch it.
  virtual WatchId watch(int fd, unsigned events, IoHandler handler) = 0;
  virtual void updateWatch(WatchId id, unsigned events) = 0;
  // Safe from inside the watch's own handler.
  virtual void unwatch(WatchId id) = 0;

  // The queue's monotonic clock.
  virtual TimePoint now() const = 0;
  // True on the thread that runs this queue.
  virtual bool isCurrent() const = 0;
};

}  // namespace pelorin::base
