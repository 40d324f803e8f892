/*
 * Folds the platform's begin and end notifications into one shared record, which other code reads
 * under its lock. start() hooks up callback(), which takes the lock for each notification and
 * hands it to record().
 */
#include "displays/display_events.h"

#include "platform/display/display_server.h"

namespace pelorin {

DisplayEvents& DisplayEvents::shared() {
  static DisplayEvents* events = new DisplayEvents();  // lives as long as the process
  return *events;
}

void DisplayEvents::start() {
  bool wasRegistered;
  {
    std::lock_guard guard(lock);
    wasRegistered = registered;
    registered = true;
  }
  // Registering happens outside the lock because callback() takes the same non-recursive mutex and
  // would deadlock if it ran during registration.
  if (!wasRegistered) platform::registerDisplayReconfigurationCallback(&DisplayEvents::callback);
}

void DisplayEvents::callback(std::uint32_t display, std::uint32_t flags) {
  DisplayEvents& events = shared();
  std::lock_guard guard(events.lock);
  events.record(display, flags);
}

void DisplayEvents::record(std::uint32_t display, std::uint32_t flags) {
  if (flags & platform::kDisplayBeginConfiguration) {
    // Further begins before an end belong to the same reconfiguration, while each end is counted,
    // so endCount can exceed reconfigurationCount.
    if (open) return;
    open = true;
    ++reconfigurationCount;
    return;
  }
  open = false;
  ++endCount;
  if (flags & platform::kDisplayAdded) attachedIDs.insert(display);
  if (flags & platform::kDisplayRemoved) attachedIDs.erase(display);
}

}  // namespace pelorin
