/*
 * Converts IP addresses and endpoints between text and bytes. The system's inet_pton and inet_ntop
 * handle the numeric part, while the IPv6 zone is split off and added back here. The stored bytes
 * are in network order, as those calls use them.
 */
#include "sender/native/streaming/ip_address.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace pelo::streaming {

// An IPv4 address reads 4 bytes and leaves the other 12 and the scope at zero, so the defaulted
// comparison of all fields works for both versions.
IPAddress::IPAddress(Version version, const std::uint8_t* bytes, std::uint32_t scope_id)
    : version_(version), scope_id_(version == Version::kV6 ? scope_id : 0) {
  std::copy_n(bytes, version == Version::kV4 ? 4 : 16, bytes_.begin());
}

IPAddress IPAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  return IPAddress(Version::kV4, bytes);
}

IPAddress IPAddress::Any(Version version) {
  const std::uint8_t zeros[16] = {};
  return IPAddress(version, zeros);
}

ErrorOr<IPAddress> IPAddress::Parse(std::string_view text) {
  // Longest numeric form: a full IPv6 address with an IPv4 tail and a scope.
  if (text.empty() || text.size() > 80 || text.find('\0') != std::string_view::npos) {
    return Error(Error::Code::kParseError, "not an IP address");
  }
  // The C functions need a terminated string, which a string_view does not promise. An embedded
  // NUL was refused above because they would stop there and ignore the rest.
  const std::string copy(text);
  std::uint8_t bytes[16];
  // IPv6 text always contains a colon and IPv4 text never does, so this picks the family.
  if (copy.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, copy.c_str(), bytes) == 1) return IPAddress(Version::kV4, bytes);
    return Error(Error::Code::kInvalidIPV4Address, "not an IPv4 address");
  }
  std::string address = copy;
  std::uint32_t scope = 0;
  if (const auto percent = copy.find('%'); percent != std::string::npos) {
    address = copy.substr(0, percent);
    const std::string zone = copy.substr(percent + 1);
    if (zone.empty()) return Error(Error::Code::kInvalidIPV6Address, "empty IPv6 zone");
    const auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
    // Unless the whole zone is a number in range, it is looked up as an interface name: "3" gives
    // scope 3, while "eth0" and "3x" go to the lookup.
    if (ec != std::errc() || end != zone.data() + zone.size()) {
      scope = if_nametoindex(zone.c_str());
      if (scope == 0) return Error(Error::Code::kInvalidIPV6Address, "unknown IPv6 zone");
    }
  }
  if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) return IPAddress(Version::kV6, bytes, scope);
  return Error(Error::Code::kInvalidIPV6Address, "not an IPv6 address");
}

std::string IPAddress::ToString() const {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(IsV4() ? AF_INET : AF_INET6, bytes_.data(), text, sizeof text);
  std::string result(text);
  if (IsV6() && scope_id_ != 0) {
    result += '%';
    // Printed as a number even if parsed from a name: "fe80::1%eth0" becomes "fe80::1%3" when eth0
    // has index 3.
    result += std::to_string(scope_id_);
  }
  return result;
}

std::string IPEndpoint::ToString() const {
  // Appended piece by piece: GCC 12 takes "literal" + string for an overlapping copy.
  std::string text;
  // Brackets keep the address's own colons apart from the one before the port.
  if (address.IsV6()) text += '[';
  text += address.ToString();
  if (address.IsV6()) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

std::ostream& operator<<(std::ostream& out, const IPAddress& address) {
  return out << address.ToString();
}

std::ostream& operator<<(std::ostream& out, const IPEndpoint& endpoint) {
  return out << endpoint.ToString();
}

}  // namespace pelo::streaming
