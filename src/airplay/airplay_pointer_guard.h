#pragma once
// Keeps the pointer out of the desktop zones it must not enter while the TV
// mirrors the canvas (the canvas itself, an extended TV). Every 4 ms, on its
// own serial queue, it reads the pointer and, inside a forbidden zone, moves
// it to the nearest point one point inside an allowed zone. It acts only on
// zones computed for the current display layout, and never while a display
// reconfiguration is open.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "airplay/airplay.h"
#include "base/serial_queue.h"
#include "platform/pointer/pointer_source.h"

namespace pelorin {

class AirPlayPointerGuard {
 public:
  struct Zones {
    std::vector<Rect> forbidden;
    std::vector<Rect> allowed;
    std::int64_t changes = 0;  // DisplayEvents' endCount they were computed at
    bool operator==(const Zones&) const = default;
  };

  static constexpr base::Duration kInterval = std::chrono::milliseconds(4);

  explicit AirPlayPointerGuard(std::shared_ptr<platform::PointerSource> pointer);
  // Tests: checks fall due on the queue's virtual clock (queue().advanceClock).
  AirPlayPointerGuard(std::shared_ptr<platform::PointerSource> pointer, base::SerialQueue::VirtualClock);
  // Stops the checks and waits for one that is running.
  ~AirPlayPointerGuard();
  AirPlayPointerGuard(const AirPlayPointerGuard&) = delete;
  AirPlayPointerGuard& operator=(const AirPlayPointerGuard&) = delete;

  // Starts the checks, the first one now; does nothing while they run.
  void start();
  // Stops the checks; one already running finishes. The zones stay.
  void stop();
  bool running() const;

  // Any thread: replaces the zones; the old set is released after the new one
  // is in place.
  void setZones(Zones zones);
  std::optional<Zones> zones() const;

  // One check, on the guard's queue (the timer calls it there).
  void check();

  base::SerialQueue& queue() { return queue_; }

 private:
  struct Shared;
  struct Tick;

  std::shared_ptr<Shared> shared_;
  base::SerialQueue queue_;
};

// The session's hand-over of the zones on each tick: forbidden are
// AirPlay::forbidden's, allowed the bounds of every active display that
// mirrors nothing and is not one of the forbidden rectangles, in list order.
AirPlayPointerGuard::Zones pointerZones(const AirPlay::DisplayList& displays, std::uint32_t canvas,
                                        std::optional<std::uint32_t> tv, AirPlayLink link, std::int64_t changes);
void guardPointer(AirPlayPointerGuard& guard, const AirPlay::DisplayList& displays, std::uint32_t canvas,
                  std::optional<std::uint32_t> tv, AirPlayLink link, std::int64_t changes);

}  // namespace pelorin
