#pragma once
// IP addresses and endpoints of the streaming layer. Ports are in host byte
// order; an IPv4 address uses the first 4 of the 16 bytes.
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "sender/native/streaming/error.h"

namespace pelo::streaming {

class IPAddress {
 public:
  enum class Version : std::uint8_t { kV4, kV6 };

  // 0.0.0.0
  IPAddress() = default;
  IPAddress(Version version, const std::uint8_t* bytes, std::uint32_t scope_id = 0);
  static IPAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // The any-address (0.0.0.0 or ::) of a version.
  static IPAddress Any(Version version);
  static IPAddress LoopbackV4() { return V4(127, 0, 0, 1); }

  // A numeric IPv4 ("192.168.1.20") or IPv6 ("fe80::1", "fe80::1%3",
  // "fe80::1%eth0") address; host names are refused.
  static ErrorOr<IPAddress> Parse(std::string_view text);

  Version version() const { return version_; }
  bool IsV4() const { return version_ == Version::kV4; }
  bool IsV6() const { return version_ == Version::kV6; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  std::uint32_t scope_id() const { return scope_id_; }
  std::string ToString() const;

  bool operator==(const IPAddress& other) const = default;

 private:
  Version version_ = Version::kV4;
  std::array<std::uint8_t, 16> bytes_{};
  std::uint32_t scope_id_ = 0;
};

struct IPEndpoint {
  IPAddress address;
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5".
  std::string ToString() const;
  bool operator==(const IPEndpoint& other) const = default;
};

std::ostream& operator<<(std::ostream& out, const IPAddress& address);
std::ostream& operator<<(std::ostream& out, const IPEndpoint& endpoint);

}  // namespace pelo::streaming
