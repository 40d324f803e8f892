#include "airplay/airplay_pointer_guard.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "displays/display_events.h"

namespace pelorin {

namespace {

constexpr const char* kQueueLabel = "app.pelorin.airplay.pointer";

// Half-open, as a pixel grid counts: a rectangle's right and bottom edges
// belong to its neighbours.
bool contains(const Rect& rect, Point point) {
  return point.x >= rect.minX() && point.x < rect.maxX() && point.y >= rect.minY() && point.y < rect.maxY();
}

}  // namespace

struct AirPlayPointerGuard::Shared {
  std::shared_ptr<platform::PointerSource> pointer;

  std::mutex lock;  // guards zones
  std::shared_ptr<const Zones> zones;

  std::mutex timerLock;  // guards running and generation's changes
  bool running = false;
  // Each start() begins a generation; a scheduled check of an older one does
  // nothing and schedules nothing.
  std::atomic<std::uint64_t> generation{0};
  base::TimePoint deadline;  // guard's queue only

  void check() {
    std::shared_ptr<const Zones> current;
    {
      std::lock_guard guard(lock);
      current = zones;
    }
    if (!current || current->forbidden.empty()) return;

    auto& events = DisplayEvents::shared();
    {
      std::lock_guard guard(events.lock);
      if (events.open) return;
    }
    {
      std::lock_guard guard(events.lock);
      if (events.endCount != current->changes) return;
    }

    auto location = pointer->location();
    if (!location) return;
    const Point position{location->x, location->y};
    const bool inside = std::any_of(current->forbidden.begin(), current->forbidden.end(),
                                    [&](const Rect& zone) { return contains(zone, position); });
    if (!inside) return;
    auto target = AirPlay::nearestPoint(position, current->allowed);
    if (!target) return;
    pointer->warp({target->x, target->y});
  }
};

// One check of the timer, which schedules the next. The checks repeat at a
// fixed rate from the start; a late one does not pile up those it missed.
struct AirPlayPointerGuard::Tick {
  std::weak_ptr<Shared> weak;
  base::SerialQueue* queue;  // runs this; its end waits for it
  std::uint64_t generation;
  bool first;

  void operator()() const {
    auto shared = weak.lock();
    if (!shared || shared->generation.load() != generation) return;
    const auto started = queue->now();
    if (first) shared->deadline = started;
    shared->check();
    const auto now = queue->now();
    shared->deadline += kInterval;
    if (shared->deadline < now) shared->deadline = now;
    queue->asyncAfter(shared->deadline - now, Tick{weak, queue, generation, false});
  }
};

AirPlayPointerGuard::AirPlayPointerGuard(std::shared_ptr<platform::PointerSource> pointer)
    : shared_(std::make_shared<Shared>()), queue_(kQueueLabel) {
  shared_->pointer = std::move(pointer);
}

AirPlayPointerGuard::AirPlayPointerGuard(std::shared_ptr<platform::PointerSource> pointer,
                                         base::SerialQueue::VirtualClock clock)
    : shared_(std::make_shared<Shared>()), queue_(kQueueLabel, clock) {
  shared_->pointer = std::move(pointer);
}

// queue_ goes first (declared last): its end runs what is queued, which finds
// the generation moved on, and waits for a check that is running.
AirPlayPointerGuard::~AirPlayPointerGuard() { stop(); }

void AirPlayPointerGuard::start() {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(shared_->timerLock);
    if (shared_->running) return;
    shared_->running = true;
    generation = ++shared_->generation;
  }
  queue_.async(Tick{shared_, &queue_, generation, true});
}

void AirPlayPointerGuard::stop() {
  std::lock_guard guard(shared_->timerLock);
  if (!shared_->running) return;
  shared_->running = false;
  ++shared_->generation;
}

bool AirPlayPointerGuard::running() const {
  std::lock_guard guard(shared_->timerLock);
  return shared_->running;
}

void AirPlayPointerGuard::setZones(Zones zones) {
  auto fresh = std::make_shared<const Zones>(std::move(zones));
  std::lock_guard guard(shared_->lock);
  // The old set ends with `fresh`, after the lock is released.
  fresh.swap(shared_->zones);
}

std::optional<AirPlayPointerGuard::Zones> AirPlayPointerGuard::zones() const {
  std::lock_guard guard(shared_->lock);
  if (!shared_->zones) return std::nullopt;
  return *shared_->zones;
}

void AirPlayPointerGuard::check() { shared_->check(); }

AirPlayPointerGuard::Zones pointerZones(const AirPlay::DisplayList& displays, std::uint32_t canvas,
                                        std::optional<std::uint32_t> tv, AirPlayLink link, std::int64_t changes) {
  AirPlayPointerGuard::Zones zones;
  zones.forbidden = AirPlay::forbidden(displays, canvas, tv, link);
  zones.changes = changes;
  for (const auto& display : displays) {
    if (!display.active || display.mirrorsID != 0) continue;
    if (std::find(zones.forbidden.begin(), zones.forbidden.end(), display.bounds) != zones.forbidden.end()) continue;
    zones.allowed.push_back(display.bounds);
  }
  return zones;
}

void guardPointer(AirPlayPointerGuard& guard, const AirPlay::DisplayList& displays, std::uint32_t canvas,
                  std::optional<std::uint32_t> tv, AirPlayLink link, std::int64_t changes) {
  guard.setZones(pointerZones(displays, canvas, tv, link, changes));
}

}  // namespace pelorin
