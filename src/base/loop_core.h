#pragma once
// The machinery both MainQueue backends share: the posted-task queue, the
// timer schedule and the descriptor watches, plus one poll(2) round. Each
// backend only decides which clock drives the timers and when to wait.
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/main_queue.h"

namespace pelorin::base::detail {

class LoopCore {
 public:
  using Task = MainQueue::Task;
  using TimerId = MainQueue::TimerId;
  using WatchId = MainQueue::WatchId;
  using IoHandler = MainQueue::IoHandler;

  explicit LoopCore(std::function<TimePoint()> clock);
  // Discards everything first (see discardAll()).
  ~LoopCore();
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  // Any thread.
  void post(Task task);
  void wake();
  // Readable while posts wait; pollOnce() drains it.
  int wakeFd() const { return wakeFd_; }

  // Runs the tasks posted before the call, in order. Returns how many ran.
  std::size_t runPosted();
  bool hasPosted() const;

  TimerId addTimer(Duration delay, Duration interval, Task task);
  void cancel(TimerId id);
  std::optional<TimePoint> nextDue() const;
  // Runs the earliest timer when it is due at the clock's current instant.
  bool fireNextDue();
  // Runs every timer due now, each only once (a repeating timer that is due
  // again at once waits for the next round so descriptors are not starved).
  std::size_t fireAllDue();
  std::size_t pendingTimers() const { return timers_.size(); }

  WatchId watch(int fd, unsigned events, IoHandler handler);
  void updateWatch(WatchId id, unsigned events);
  void unwatch(WatchId id);

  // Drops the posted tasks, the timers and the watches without running them,
  // while this object and its owner are still whole: what those tasks hold
  // (a connection, say) may call cancel() or unwatch() as it goes, and that
  // must find live maps. Such calls, and anything added meanwhile, are
  // dropped too. Owners call it first thing in their destructor.
  void discardAll();

  // Waits up to `timeout` (nothing: without limit) for a watched descriptor
  // or a post, then calls the handlers of the ready descriptors. Returns how
  // many handlers ran.
  std::size_t pollOnce(std::optional<Duration> timeout);

 private:
  struct Timer {
    TimePoint due;
    Duration interval;  // zero for one-shot timers
    std::shared_ptr<Task> task;
  };
  struct Watch {
    int fd;
    unsigned events;
    bool closed;  // the descriptor was closed under us: stop polling it
    std::shared_ptr<IoHandler> handler;
  };
  bool fire(TimerId id);

  std::function<TimePoint()> clock_;
  int wakeFd_ = -1;

  mutable std::mutex postedMutex_;
  std::deque<Task> posted_;

  TimerId nextTimerId_ = 1;
  std::map<TimerId, Timer> timers_;
  std::set<std::pair<TimePoint, TimerId>> schedule_;  // due, then creation

  WatchId nextWatchId_ = 1;
  std::map<WatchId, Watch> watches_;
};

}  // namespace pelorin::base::detail
