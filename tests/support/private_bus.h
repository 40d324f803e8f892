#pragma once
// A D-Bus daemon of the test's own on a socket in a fresh folder, open to
// every user and name, so parallel runs never meet and no machine bus is used.
#include <memory>
#include <string>

#include "support/temp_dir.h"

namespace pelorin::testing {

class BackgroundProcess;

class PrivateBus {
 public:
  // Nothing, with the reason in `whyNot`, when dbus-daemon cannot start.
  static std::unique_ptr<PrivateBus> start(std::string& whyNot);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=…", for DBUS_*_BUS_ADDRESS or a client's own address.
  const std::string& address() const { return address_; }
  bool running();
  // The daemon goes away: its clients see the bus close.
  void stop();

 private:
  PrivateBus() = default;
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> daemon_;
  std::string address_;
};

}  // namespace pelorin::testing
