/*
 * Connects to a D-Bus session bus, by the library's own lookup or by hand for a given address; the
 * caller owns the returned reference.
 */
#include "platform/capture/portal/session_bus.h"

#include <cstring>

namespace pelorin::platform {

sd_bus* openSessionBus(const std::string& address, std::string& whyNot) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    // Makes the start send Hello, without which a bus daemon gives no unique name.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    whyNot = std::string("no session bus (") + std::strerror(-r) + ")";
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace pelorin::platform
