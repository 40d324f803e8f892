#pragma once
// An Avahi daemon of the test's own: avahi-daemon inside a fresh network
// namespace that holds only loopback, so no mDNS packet leaves the machine,
// on a private D-Bus system bus, so parallel runs do not meet.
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

// A system bus of this test process's own, started at the first call and
// kept until the process ends. DBUS_SYSTEM_BUS_ADDRESS points at it from
// then on (the D-Bus library reads it only once per process). Nothing, with
// the reason in `whyNot`, when it cannot start.
bool usePrivateSystemBus(std::string& whyNot);

class AvahiDaemon {
 public:
  // Nothing, with the reason in `whyNot`, when the machine cannot run it.
  // `cacheEntriesMax`: records the daemon keeps per interface (0: its own
  // default, 4096).
  static std::unique_ptr<AvahiDaemon> start(std::string& whyNot, int cacheEntriesMax = 0);
  ~AvahiDaemon();

  // Publishes a service with avahi-publish (registered about a second
  // later); it is withdrawn when the returned process stops. `host` names an address record (see address()).
  std::unique_ptr<BackgroundProcess> publishService(const std::string& name, const std::string& type, int port,
                                                    const std::vector<std::string>& txt,
                                                    const std::optional<std::string>& host = std::nullopt);
  // Publishes "host → address" (an address of TEST-NET, never routed).
  std::unique_ptr<BackgroundProcess> publishAddress(const std::string& host, const std::string& address);

  // The daemon goes away while the bus stays.
  void stopDaemon();
  // The daemon stops answering (it is stopped by a signal) until thawed.
  void freeze();
  void thaw();

  // The network namespace it runs in (as `ip netns` names it), and its
  // process (0 once stopped).
  const std::string& networkNamespace() const { return netns_; }
  pid_t pid() const { return daemon_ ? daemon_->pid() : 0; }

 private:
  AvahiDaemon() = default;
  std::unique_ptr<BackgroundProcess> publish(std::vector<std::string> argv);

  TempDir dir_;
  std::string netns_;
  std::unique_ptr<BackgroundProcess> daemon_;
  int published_ = 0;
};

}  // namespace pelorin::testing
