#pragma once
// Who this computer is on the network: its name and the addresses of its
// interfaces, so that its own announcements can be recognised.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace pelorin::host {

struct InterfaceAddress {
  enum class Family { ipv4, ipv6, link };
  Family family;
  // 4 bytes (IPv4), 16 bytes (IPv6) or the hardware address.
  Bytes bytes;

  bool operator==(const InterfaceAddress&) const = default;
};

class HostIdentity {
 public:
  virtual ~HostIdentity() = default;
  // The name the user gave this computer; nothing when none is known.
  virtual std::optional<std::string> computerName() const = 0;
  // Every address of every interface (down and loopback ones included);
  // nothing when the list cannot be read.
  virtual std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const = 0;
};

// The running system: the pretty name of `machineInfo` (PRETTY_HOSTNAME)
// where set, otherwise the host name; addresses from getifaddrs.
std::shared_ptr<const HostIdentity> systemHostIdentity(
    std::filesystem::path machineInfo = "/etc/machine-info");

}  // namespace pelorin::host
