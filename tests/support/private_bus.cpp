/*
 * Writes a bus configuration into a temporary folder, starts dbus-daemon on it and hands the bus
 * out once its socket exists. The socket path under that folder is both what the daemon listens on
 * and what clients get as the address. A failed start returns null with the reason set, and the
 * half-built object goes with its pointer.
 */
#include "support/private_bus.h"

#include <sys/stat.h>

#include <fstream>

#include "support/avahi_daemon.h"
#include "support/process.h"

namespace pelorin::testing {

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& whyNot) {
  if (runProcess({"sh", "-c", "command -v dbus-daemon"}).exitCode != 0) {
    whyNot = "dbus-daemon is not installed";
    return nullptr;
  }
  std::unique_ptr<PrivateBus> bus(new PrivateBus);
  // Daemons may run under another user; only the folder must be reachable.
  chmod(bus->dir_.path().c_str(), 0755);
  const auto socket = bus->dir_ / "bus_socket";
  bus->address_ = "unix:path=" + socket.string();
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the daemon reads it.
  std::ofstream(bus->dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << bus->address_ << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";
  bus->daemon_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (bus->dir_ / "bus.conf").string()},
      bus->dir_ / "bus.log");
  if (!waitUntil([&] { return std::filesystem::exists(socket); })) {
    whyNot = "the private D-Bus did not start";
    return nullptr;
  }
  return bus;
}

// Defined here because the header only forward-declares BackgroundProcess. Members go in reverse
// order, so the daemon object is destroyed before the folder that holds its socket.
PrivateBus::~PrivateBus() = default;

bool PrivateBus::running() { return daemon_ && daemon_->running(); }

void PrivateBus::stop() { daemon_.reset(); }

}  // namespace pelorin::testing
