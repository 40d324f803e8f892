#pragma once
// One TV as the whole program knows it, and the rules that turn a resolved
// DNS-SD announcement into one.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "airplay/airplay_receiver.h"
#include "platform/host/host_identity.h"

namespace pelorin {

using Environment = std::map<std::string, std::string>;

// This computer at one moment: its name and every interface address, used to
// keep its own AirPlay announcement out of the TV list.
struct ThisMac {
  std::optional<std::string> computerName;
  // Dotted IPv4, IPv6 (link-local ones without the embedded scope) and
  // "aa:bb:cc:dd:ee:ff" hardware addresses.
  std::set<std::string> identifiers;

  // Read afresh every time; never cached.
  static ThisMac current(const host::HostIdentity& host);
  static ThisMac current();

  bool owns(const std::string& name, const std::vector<std::string>& addresses,
            const std::optional<std::string>& deviceID) const;
};

struct CastDevice {
  enum class Kind { cast, airplay };

  std::string id;
  std::string name;
  std::string host;
  std::int64_t port = 0;
  std::optional<std::string> model;
  Kind kind = Kind::cast;
  std::optional<AirPlayReceiver> airPlay;
  std::optional<std::string> airPlayFamily;

  bool operator==(const CastDevice&) const = default;
  std::size_t hash() const;

  // A resolved "_googlecast._tcp." service; nothing for a receiver without
  // video output.
  static std::optional<CastDevice> announced(const std::string& id, const std::string& host, std::int64_t port,
                                             const TxtDictionary& txt);
  // A resolved "_airplay._tcp." service; nothing for a receiver that cannot
  // mirror, for this computer itself, and for Macs unless
  // ORVANTA_AIRPLAY_MACS is "1".
  static std::optional<CastDevice> airplay(const std::string& name, const std::string& host, std::int64_t port,
                                           const TxtDictionary& txt, std::vector<std::string> addresses,
                                           const Environment& environment, const ThisMac& thisMac);
  // "AppleTV", "LG", "Samsung", "Sony", "Roku" or "other".
  static std::string airPlayFamilyOf(const std::optional<std::string>& manufacturer,
                                     const std::optional<std::string>& model);
};

const char* rawValue(CastDevice::Kind kind);
std::optional<CastDevice::Kind> kindFromRawValue(const std::string& text);

}  // namespace pelorin

template <>
struct std::hash<pelorin::CastDevice> {
  std::size_t operator()(const pelorin::CastDevice& device) const { return device.hash(); }
};
