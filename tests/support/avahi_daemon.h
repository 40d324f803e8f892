#pragma once
// An Avahi daemon of the test's own: a private D-Bus system bus and
// avahi-daemon inside a fresh network namespace that holds only loopback,
// so no mDNS packet leaves the machine and parallel runs do not meet.
// This process and the processes it starts reach the daemon through
// DBUS_SYSTEM_BUS_ADDRESS, set while the object lives.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelorin::testing {

// A program running in the background until stopped or destroyed.
class BackgroundProcess {
 public:
  // Output goes to `log`. Killed with the test process if that dies first.
  BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class AvahiDaemon {
 public:
  // Nothing, with the reason in `whyNot`, when the machine cannot run it.
  static std::unique_ptr<AvahiDaemon> start(std::string& whyNot);
  ~AvahiDaemon();

  // Publishes a service with avahi-publish; it is withdrawn when the
  // returned process stops. `host` names an address record (see address()).
  std::unique_ptr<BackgroundProcess> publishService(const std::string& name, const std::string& type, int port,
                                                    const std::vector<std::string>& txt,
                                                    const std::optional<std::string>& host = std::nullopt);
  // Publishes "host → address" (an address of TEST-NET, never routed).
  std::unique_ptr<BackgroundProcess> publishAddress(const std::string& host, const std::string& address);

  // The daemon goes away while the bus stays.
  void stopDaemon();

 private:
  AvahiDaemon() = default;
  std::unique_ptr<BackgroundProcess> publish(std::vector<std::string> argv);

  TempDir dir_;
  std::string netns_;
  std::optional<std::string> previousBus_;
  std::unique_ptr<BackgroundProcess> bus_;
  std::unique_ptr<BackgroundProcess> daemon_;
  int published_ = 0;
};

// A D-Bus address where no bus answers, to run clients without any daemon.
std::string unreachableBusAddress(const TempDir& dir);

}  // namespace pelorin::testing
