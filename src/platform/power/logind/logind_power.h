#pragma once
// Power management through the login manager (logind) on the system D-Bus,
// and the desktop's screen saver on the session bus.
// - An activity holds a logind "idle" inhibitor in mode "block" (its file
//   descriptor, closed with the handle) and, when a screen saver answers on
//   the session bus, an Inhibit cookie given back with the handle. The screen
//   stays on; sleep stays allowed.
// - While a will-sleep handler is set, a "sleep" inhibitor in mode "delay" is
//   held. PrepareForSleep(true) calls the handler and closes the inhibitor
//   when it says `done`; logind goes on after its own delay limit anyway.
//   PrepareForSleep(false) calls the did-wake handler, then takes a new one.
// Without the system bus or logind: one log line, and neither is done.
#include <memory>
#include <optional>
#include <string>

#include "base/main_queue.h"
#include "platform/power/power.h"

namespace pelorin::power {

class LogindPower final : public Power {
 public:
  // Bus addresses; none: that bus is not used.
  struct Buses {
    std::optional<std::string> system;
    std::optional<std::string> session;
    // DBUS_SYSTEM_BUS_ADDRESS or the standard system socket;
    // DBUS_SESSION_BUS_ADDRESS when set.
    static Buses fromEnvironment();
  };

  LogindPower(base::MainQueue& queue, const Buses& buses);
  ~LogindPower() override;

  std::unique_ptr<Activity> beginActivity(const std::string& reason) override;
  void setSleepHandlers(SleepHandlers handlers) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The power management of this system, served on `queue`.
std::unique_ptr<Power> makeSystemPower(base::MainQueue& queue);

}  // namespace pelorin::power
