#include "app/qt_main_queue.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>

namespace pelorin::app {

using base::Duration;
using base::TimePoint;

QtMainQueue::QtMainQueue()
    : core_([] { return std::chrono::steady_clock::now(); }), owner_(std::this_thread::get_id()) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { serve(); });
  wakeNotifier_ = std::make_unique<QSocketNotifier>(core_.wakeFd(), QSocketNotifier::Read);
  QObject::connect(wakeNotifier_.get(), &QSocketNotifier::activated, this, [this] { serve(); });
}

QtMainQueue::~QtMainQueue() {
  // What the dropped tasks hold may unwatch as it goes: the maps below must
  // still be there, and no notifier is left for a loop that will not turn.
  tearingDown_ = true;
  core_.discardAll();
  notifiers_.clear();
  fds_.clear();
}

void QtMainQueue::post(Task task) { core_.post(std::move(task)); }

base::MainQueue::TimerId QtMainQueue::postAfter(Duration delay, Task task) {
  TimerId id = core_.addTimer(delay, Duration::zero(), std::move(task));
  rearm();
  return id;
}

base::MainQueue::TimerId QtMainQueue::repeating(Duration interval, Task task) {
  TimerId id = core_.addTimer(interval, std::max(interval, Duration(1)), std::move(task));
  rearm();
  return id;
}

void QtMainQueue::cancel(TimerId id) {
  core_.cancel(id);
  rearm();
}

base::MainQueue::WatchId QtMainQueue::watch(int fd, unsigned events, IoHandler handler) {
  if (tearingDown_) return 0;
  WatchId id = core_.watch(fd, events, std::move(handler));
  fds_[id] = fd;
  setNotifiers(id, fd, events);
  return id;
}

void QtMainQueue::updateWatch(WatchId id, unsigned events) {
  auto it = fds_.find(id);
  if (it == fds_.end()) return;
  core_.updateWatch(id, events);
  setNotifiers(id, it->second, events);
}

void QtMainQueue::unwatch(WatchId id) {
  core_.unwatch(id);
  fds_.erase(id);
  // May run inside the notifier's own signal: let Qt delete it afterwards.
  auto it = notifiers_.find(id);
  if (it == notifiers_.end()) return;
  if (tearingDown_) {
    notifiers_.erase(it);
    return;
  }
  for (auto* notifier : {it->second.read.release(), it->second.write.release()}) {
    if (!notifier) continue;
    notifier->setEnabled(false);
    notifier->setParent(this);  // gone with the queue if the loop never turns again
    notifier->deleteLater();
  }
  notifiers_.erase(it);
}

TimePoint QtMainQueue::now() const { return std::chrono::steady_clock::now(); }

bool QtMainQueue::isCurrent() const { return std::this_thread::get_id() == owner_; }

void QtMainQueue::setNotifiers(WatchId id, int fd, unsigned events) {
  Notifiers& n = notifiers_[id];
  // The notifiers only wake us; the poll round below decides what is reported,
  // so an error or hang-up wakes the read notifier like the poll loop would.
  auto ensure = [&](std::unique_ptr<QSocketNotifier>& slot, QSocketNotifier::Type type, bool wanted) {
    if (!slot) {
      slot = std::make_unique<QSocketNotifier>(fd, type);
      QObject::connect(slot.get(), &QSocketNotifier::activated, this, [this] { serve(); });
    }
    slot->setEnabled(wanted);
  };
  const bool open = ::fcntl(fd, F_GETFD) != -1;
  ensure(n.read, QSocketNotifier::Read, open && (events & kReadable));
  ensure(n.write, QSocketNotifier::Write, open && (events & kWritable));
  // A watch for errors alone still needs something to wake on.
  if (open && events == kError) n.read->setEnabled(true);
  // Nothing else wakes the loop for a descriptor that is ready right now but
  // whose notifier Qt arms only on its next round: look at once.
  if (events != 0) core_.wake();
}

void QtMainQueue::serve() {
  core_.runPosted();
  core_.fireAllDue();
  core_.pollOnce(Duration::zero());  // also drains the post counter
  // A post that raced the drain must still wake the next round.
  if (core_.hasPosted()) core_.wake();
  // Descriptors closed under a watch: Qt would only warn about them.
  for (auto& [id, n] : notifiers_) {
    auto fd = fds_.find(id);
    if (fd == fds_.end() || ::fcntl(fd->second, F_GETFD) != -1) continue;
    if (n.read) n.read->setEnabled(false);
    if (n.write) n.write->setEnabled(false);
  }
  rearm();
}

void QtMainQueue::rearm() {
  auto due = core_.nextDue();
  if (!due) {
    timer_.stop();
    return;
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(Duration::zero(), *due - now()));
  timer_.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 24L * 3600 * 1000)));
}

}  // namespace pelorin::app
