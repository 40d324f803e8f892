#pragma once
// The kit's clock: wall time for boiling (all boiling views change in step)
// and monotonic time and timers for animations. Tests put a clock on a
// virtual main queue in place of the real one, so renders are deterministic.
#include <cstdint>
#include <functional>
#include <memory>

#include "base/main_queue.h"

namespace pelorin::kit {

class KitClock {
 public:
  using TimerId = std::uint64_t;  // 0 is never a valid id

  virtual ~KitClock() = default;
  // Wall time in seconds since 2001-01-01 00:00 UTC.
  virtual double referenceSeconds() const = 0;
  // Monotonic time in seconds from an arbitrary origin.
  virtual double monotonicSeconds() const = 0;
  // Main thread: runs `task` once after `seconds`; cancel ignores unknown ids.
  virtual TimerId after(double seconds, std::function<void()> task) = 0;
  virtual void cancel(TimerId id) = 0;
};

// Unix time of 2001-01-01 00:00 UTC.
inline constexpr double kReferenceDateUnixSeconds = 978307200;

// The clock in use: the system clock with Qt timers unless replaced.
KitClock& kitClock();
// Null puts the system clock back. The caller keeps ownership.
void setKitClock(KitClock* clock);

// A clock on a base::MainQueue: its timers and monotonic time are the
// queue's, and the wall clock runs along with it from `referenceSecondsNow`.
class QueueKitClock final : public KitClock {
 public:
  QueueKitClock(base::MainQueue& queue, double referenceSecondsNow);

  double referenceSeconds() const override;
  double monotonicSeconds() const override;
  TimerId after(double seconds, std::function<void()> task) override;
  void cancel(TimerId id) override;

 private:
  base::MainQueue& queue_;
  base::TimePoint origin_;
  double referenceAtOrigin_;
};

// Cancels its timer when it goes away, so a widget's pending tick never
// outlives the widget.
class KitTimer {
 public:
  KitTimer() = default;
  ~KitTimer() { cancel(); }
  KitTimer(const KitTimer&) = delete;
  KitTimer& operator=(const KitTimer&) = delete;

  void start(double seconds, std::function<void()> task);
  void cancel();
  bool pending() const { return id_ != 0; }

 private:
  KitClock* clock_ = nullptr;
  KitClock::TimerId id_ = 0;
};

}  // namespace pelorin::kit
