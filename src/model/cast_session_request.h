#pragma once
// What a session was started with, kept so that it can be resumed as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "model/device_profile.h"

namespace pelorin {

// The shared source: one display, one window, or the extended screens.
struct CastSourceIdentity {
  struct Screen {
    std::uint32_t id = 0;
    std::optional<std::string> uuid;
    bool operator==(const Screen&) const = default;
  };
  struct Window {
    std::uint32_t id = 0;
    std::optional<std::int32_t> processID;
    bool operator==(const Window&) const = default;
  };
  struct Extended {
    bool operator==(const Extended&) const = default;
  };

  std::variant<Screen, Window, Extended> value;

  // Same case and same fields; an absent uuid or process id equals only an absent one.
  bool operator==(const CastSourceIdentity&) const = default;
};

struct CastSessionRequest {
  std::string deviceID;
  std::string deviceName;
  DeviceProfile profile;
  CastSourceIdentity source;
  bool isAirPlay = false;
  bool operator==(const CastSessionRequest&) const = default;
};

}  // namespace pelorin
