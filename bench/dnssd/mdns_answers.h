#pragma once
// DNS-SD answers as a responder on the network sends them over mDNS: one
// packet holds the pointer, service and text records of several instances
// (and the address records of their hosts), its names compressed.
#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::bench {

struct MdnsInstance {
  std::string name;  // "Enceinte 10000" (no dot)
  std::string host;  // "flood.local"
  std::uint16_t port = 8009;
  std::vector<std::string> txt;
};

struct MdnsHost {
  std::string name;     // "flood.local"
  std::uint32_t ipv4 = 0;  // network order
};

// `type` like "_googlecast._tcp.local". Pointer records live `pointerTtl`
// seconds, the others 120 (the usual times).
std::vector<std::uint8_t> mdnsAnswers(const std::string& type, const std::vector<MdnsInstance>& instances,
                                      const std::vector<MdnsHost>& hosts, std::uint32_t pointerTtl = 4500);
// The instances withdraw: their pointer records with a time to live of 0.
std::vector<std::uint8_t> mdnsGoodbyes(const std::string& type, const std::vector<std::string>& names);

}  // namespace pelorin::bench
