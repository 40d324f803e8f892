/*
 * Supplies the time and the one-shot timers that the kit's animations run on. kitClock() returns
 * the replacement clock if one is set and otherwise a system clock built on first use, while
 * KitTimer wraps one pending timer of whichever clock was current when it started.
 */
#include "ui/kit/clock.h"

#include <QObject>
#include <QTimer>
#include <chrono>
#include <unordered_map>

namespace pelorin::kit {
namespace {

class SystemKitClock final : public KitClock {
 public:
  double referenceSeconds() const override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count() - kReferenceDateUnixSeconds;
  }
  double monotonicSeconds() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  TimerId after(double seconds, std::function<void()> task) override {
    const TimerId id = ++lastId_;
    auto* timer = new QTimer(&owner_);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Forgets the timer before running the task. deleteLater keeps the timer, and this closure
    // with it, until control is back in the event loop.
    QObject::connect(timer, &QTimer::timeout, &owner_, [this, id, task = std::move(task)] {
      cancel(id);
      task();
    });
    timers_[id] = timer;
    // Rounds to whole milliseconds: 1/60 s becomes 17 ms. A negative delay becomes 0.
    timer->start(std::max(0, static_cast<int>(seconds * 1000 + 0.5)));
    return id;
  }
  void cancel(TimerId id) override {
    auto found = timers_.find(id);
    if (found == timers_.end()) return;
    found->second->stop();
    found->second->deleteLater();
    timers_.erase(found);
  }

 private:
  QObject owner_;
  std::unordered_map<TimerId, QTimer*> timers_;
  TimerId lastId_ = 0;
};

KitClock* current = nullptr;

}  // namespace

KitClock& kitClock() {
  if (current) return *current;
  static SystemKitClock* system = new SystemKitClock;  // lives as long as the process
  return *system;
}

void setKitClock(KitClock* clock) { current = clock; }

QueueKitClock::QueueKitClock(base::MainQueue& queue, double referenceSecondsNow)
    : queue_(queue), origin_(queue.now()), referenceAtOrigin_(referenceSecondsNow) {}

double QueueKitClock::referenceSeconds() const { return referenceAtOrigin_ + monotonicSeconds(); }

double QueueKitClock::monotonicSeconds() const { return base::seconds(queue_.now() - origin_); }

KitClock::TimerId QueueKitClock::after(double seconds, std::function<void()> task) {
  return queue_.postAfter(base::fromSeconds(seconds), std::move(task));
}

void QueueKitClock::cancel(TimerId id) { queue_.cancel(id); }

void KitTimer::start(double seconds, std::function<void()> task) {
  cancel();
  // An id means something only to the clock that issued it, and the current clock may be replaced
  // before cancel().
  clock_ = &kitClock();
  id_ = clock_->after(seconds, [this, task = std::move(task)] {
    // Cleared before the task, which may start this timer again; clearing it afterwards would lose
    // the new id.
    id_ = 0;
    task();
  });
}

void KitTimer::cancel() {
  if (id_ != 0 && clock_) clock_->cancel(id_);
  id_ = 0;
}

}  // namespace pelorin::kit
