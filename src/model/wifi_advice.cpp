/*
 * Reads the channel, the band and the awdl0 state, then passes them to a separate rule, which
 * gives a text only when awdl0 is up and the channel is known and not on the advice-free list.
 */
#include "model/wifi_advice.h"

#include "base/localized.h"
#include "model/printf_text.h"

namespace pelorin::WiFiAdvice {

std::optional<std::string> current(wifi::WiFi& wifi) {
  std::optional<int> channel;
  bool fiveGHz = false;
  if (auto current = wifi.currentChannel()) {
    channel = current->number;
    fiveGHz = current->band == wifi::Band::ghz5;
  }
  return line(channel, fiveGHz, awdlUp(wifi));
}

bool awdlUp(wifi::WiFi& wifi) { return wifi.awdlUp(); }

std::optional<std::string> line(std::optional<int> channel, bool fiveGHz, bool awdlUp) {
  if (!awdlUp || !channel) return std::nullopt;
  if (awdlChannels.count(*channel) != 0) return std::nullopt;
  std::string band = fiveGHz ? std::string("5 GHz") : L("2,4 GHz");
  // The channel goes in as text because %@ takes only texts; an integer would leave a gap.
  return printfText(L("Wi-Fi : canal %@ (%@). AirDrop et Continuité en sortent par moments, d’où de courtes "
                      "coupures : le canal 44 ou 149 en 5 GHz les évite."),
                    {std::to_string(*channel), band});
}

}  // namespace pelorin::WiFiAdvice
