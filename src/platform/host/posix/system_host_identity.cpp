/*
 * Answers both questions from the operating system, afresh on each call. Nothing is cached, so a
 * renamed host or a new address shows at the next call.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "base/shell_file.h"
#include "platform/host/host_identity.h"

namespace pelorin::host {
namespace {

class SystemHostIdentity final : public HostIdentity {
 public:
  explicit SystemHostIdentity(std::filesystem::path machineInfo) : machineInfo_(std::move(machineInfo)) {}

  std::optional<std::string> computerName() const override {
    // An empty value counts as unset and falls through to the host name.
    if (auto pretty = base::shellFileValue(machineInfo_, "PRETTY_HOSTNAME"); pretty && !pretty->empty()) return pretty;
    // The zeroed buffer and the length one short of its size keep the text terminated, even when a
    // long name is cut without a final zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == 0) return std::nullopt;
    return std::string(name);
  }

  std::optional<std::vector<InterfaceAddress>> interfaceAddresses() const override {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      const sockaddr* address = entry->ifa_addr;
      // An interface without an address has a null pointer here.
      if (!address) continue;
      if (address->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
        addresses.push_back({InterfaceAddress::Family::ipv4, Bytes(bytes, bytes + 4)});
      } else if (address->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
        addresses.push_back({InterfaceAddress::Family::ipv6, Bytes(bytes, bytes + 16)});
      } else if (address->sa_family == AF_PACKET) {
        auto* link = reinterpret_cast<const sockaddr_ll*>(address);
        // A length beyond the sll_addr array would make the copy read past it. An Ethernet
        // interface reports 6.
        if (link->sll_halen > sizeof link->sll_addr) continue;
        addresses.push_back({InterfaceAddress::Family::link, Bytes(link->sll_addr, link->sll_addr + link->sll_halen)});
      }
    }
    freeifaddrs(list);
    return addresses;
  }

 private:
  std::filesystem::path machineInfo_;
};

}  // namespace

std::shared_ptr<const HostIdentity> systemHostIdentity(std::filesystem::path machineInfo) {
  return std::make_shared<SystemHostIdentity>(std::move(machineInfo));
}

}  // namespace pelorin::host
