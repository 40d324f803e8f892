#pragma once
// The computer's Wi-Fi as the transport advice reads it: the channel of the
// first Wi-Fi interface and whether the peer-to-peer interface "awdl0"
// (AirDrop, Continuity) is up.
#include <optional>

namespace pelorin::wifi {

enum class Band { ghz2_4, ghz5, ghz6, unknown };

struct Channel {
  int number = 0;
  Band band = Band::unknown;
  bool operator==(const Channel&) const = default;
};

class WiFi {
 public:
  virtual ~WiFi() = default;
  // Nothing without a Wi-Fi interface or without a current channel.
  virtual std::optional<Channel> currentChannel() = 0;
  // An interface named "awdl0" exists and is up.
  virtual bool awdlUp() = 0;
};

}  // namespace pelorin::wifi
