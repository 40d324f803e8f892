#pragma once
// The Wi-Fi of this computer: the channel from the kernel's nl80211 family
// over generic netlink, or from `iw` where netlink gives no answer and `iw`
// is installed; the state of "awdl0" from getifaddrs.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wifi/wifi.h"

namespace pelorin::wifi {

class LinuxWiFi final : public WiFi {
 public:
  std::optional<Channel> currentChannel() override;
  bool awdlUp() override;
};

// Channel number and band of a centre frequency in MHz; nothing for a
// frequency outside the 2.4, 5 and 6 GHz Wi-Fi bands.
std::optional<Channel> channelOfFrequency(int megahertz);

// Whether the interface of that name is listed by getifaddrs and up.
bool interfaceUp(const std::string& name);

// One interface of an nl80211 interface dump.
struct Nl80211Interface {
  std::string name;
  std::optional<std::uint32_t> frequency;  // MHz, while associated
  bool operator==(const Nl80211Interface&) const = default;
};
// The interfaces in the netlink messages of a GET_INTERFACE dump (several
// messages back to back, as one receive gives them). Messages that are cut
// short or malformed end the reading.
std::vector<Nl80211Interface> nl80211Interfaces(std::span<const std::uint8_t> messages);
// Whether one receive of a dump's answers ends it: DONE, an error, or a
// malformed message (nothing more can be read after it).
bool endsDump(std::span<const std::uint8_t> messages);
// The family number in the answer of the generic netlink controller's GETFAMILY.
std::optional<std::uint16_t> genericFamilyId(std::span<const std::uint8_t> messages);

// The first interface named in the output of `iw dev`.
std::optional<std::string> iwFirstInterface(std::string_view iwDev);
// The channel in the output of `iw dev <name> link`; nothing when not connected.
std::optional<Channel> iwLinkChannel(std::string_view iwLink);

}  // namespace pelorin::wifi
