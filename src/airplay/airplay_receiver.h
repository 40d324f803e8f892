#pragma once
// What an AirPlay TV says about itself in its DNS-SD TXT record.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace pelorin {

// A decoded TXT record: key text to raw value bytes.
using TxtDictionary = std::map<std::string, Bytes>;

struct AirPlayReceiver {
  std::optional<std::uint64_t> features;  // bit 7 (0x80): screen mirroring
  std::optional<std::uint64_t> flags;
  std::optional<std::string> model;
  std::optional<std::string> deviceID;

  bool operator==(const AirPlayReceiver&) const = default;

  // Never fails: whatever is missing or malformed leaves its field absent.
  static AirPlayReceiver parse(const TxtDictionary& txt);
  // A "features" value: one hexadecimal number, or "low,high" 32-bit halves.
  static std::optional<std::uint64_t> parseFeatures(std::string_view text);

  // The model names a Mac ("Mac…", "iMac…"; letter case as written).
  bool isMac() const;

  std::size_t hash() const;
};

}  // namespace pelorin

template <>
struct std::hash<pelorin::AirPlayReceiver> {
  std::size_t operator()(const pelorin::AirPlayReceiver& receiver) const { return receiver.hash(); }
};
