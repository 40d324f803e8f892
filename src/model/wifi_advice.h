#pragma once
// One line of advice about the Wi-Fi channel for the live transport text:
// AirDrop and Continuity leave the channel now and then, which stalls the
// stream, unless it is one of theirs.
#include <optional>
#include <set>
#include <string>

#include "platform/wifi/wifi.h"

namespace pelorin::WiFiAdvice {

// Channels on which no advice is given.
inline const std::set<int> awdlChannels = {6, 44, 149};

// The advice for what `wifi` reads now.
std::optional<std::string> current(wifi::WiFi& wifi);
// The interface "awdl0" exists and is up.
bool awdlUp(wifi::WiFi& wifi);
// The advice rule.
std::optional<std::string> line(std::optional<int> channel, bool fiveGHz, bool awdlUp);

}  // namespace pelorin::WiFiAdvice
