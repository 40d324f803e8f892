#pragma once
// The desktop's session bus for the portal and compositor clients: the user's
// own, or the one at `address` (a test's private bus).
#include <systemd/sd-bus.h>

#include <string>

namespace pelorin::platform {

// A started connection, or nullptr with `whyNot` set.
sd_bus* openSessionBus(const std::string& address, std::string& whyNot);

}  // namespace pelorin::platform
