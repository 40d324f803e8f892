#pragma once
// The application's MainQueue on Qt's event loop. Tasks, timers and watches
// share the poll loop's bookkeeping; Qt only wakes us: a socket notifier on
// the post counter (posting never calls into Qt, so any thread may post), one
// precise single-shot timer armed to the earliest due time, and a notifier
// per watched descriptor. Build and use it on the thread of the Qt loop.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <map>
#include <memory>
#include <thread>

#include "base/loop_core.h"
#include "base/main_queue.h"

namespace pelorin::app {

class QtMainQueue final : public QObject, public base::MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;

  void post(Task task) override;
  TimerId postAfter(base::Duration delay, Task task) override;
  TimerId repeating(base::Duration interval, Task task) override;
  void cancel(TimerId id) override;
  WatchId watch(int fd, unsigned events, IoHandler handler) override;
  void updateWatch(WatchId id, unsigned events) override;
  void unwatch(WatchId id) override;
  base::TimePoint now() const override;
  bool isCurrent() const override;

 private:
  struct Notifiers {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
  };
  void serve();
  void rearm();
  void setNotifiers(WatchId id, int fd, unsigned events);

  base::detail::LoopCore core_;
  std::thread::id owner_;
  QTimer timer_;
  std::unique_ptr<QSocketNotifier> wakeNotifier_;
  std::map<WatchId, Notifiers> notifiers_;
  std::map<WatchId, int> fds_;
  bool tearingDown_ = false;
};

}  // namespace pelorin::app
