// What other devices on the network announce: service instance names, the
// socket addresses and port they resolve to and their TXT records, for Cast
// and AirPlay TVs, through discovery as the program runs it (the simulated
// DNS-SD backend hands the bytes over as the daemon would).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "cast/cast_discovery.h"
#include "fuzz_input.h"
#include "platform/dnssd/sim/sim_service_browser.h"

namespace {

using namespace pelorin;
using pelorin::fuzzing::FuzzInput;

void checkDevices(const std::vector<CastDevice>& devices) {
  for (const auto& device : devices) {
    // Whatever the network said, what reaches the lists is text.
    if (!base::isValidUtf8(device.name) || !base::isValidUtf8(device.id)) __builtin_trap();
    if (device.model && !base::isValidUtf8(*device.model)) __builtin_trap();
    // Names are shown: no control character, no direction override.
    for (unsigned char c : device.name) {
      if (c < 0x20 || c == 0x7F) __builtin_trap();
    }
    if (device.name.find("\u202E") != std::string::npos || device.name.find("\u2066") != std::string::npos) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t options = input.byte();
  Environment environment;
  if (options & 1) environment["ORVANTA_AIRPLAY_MACS"] = "1";
  dnssd::SimDnsSd network;
  CastDiscoveryOptions discoveryOptions;
  discoveryOptions.bundleIdentifier = "app.pelorin.mac";
  discoveryOptions.thisMac = [] {
    ThisMac mac;
    mac.computerName = "Poste de Léa";
    mac.identifiers = {"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f", "1e:2b:3a:4d:5e:6f"};
    return mac;
  };
  CastDiscovery discovery(environment, network.factory(), network.factory(), discoveryOptions);
  discovery.observeDevices(checkDevices);
  discovery.start();
  if (options & 2) discovery.setAirPlayEnabled(true);

  std::vector<std::shared_ptr<dnssd::SimService>> services;
  for (int steps = 0; steps < 32 && !input.empty(); ++steps) {
    const std::uint8_t op = input.byte();
    dnssd::SimServiceBrowser* browser = network.browser(op & 1 ? "_airplay._tcp." : "_googlecast._tcp.");
    switch ((op >> 1) % 4) {
      case 0: {  // a new service, resolved
        std::string name = pelorin::fuzzing::textOf(input.piece());
        if (!browser) break;
        auto service = browser->announce(name);
        services.push_back(service);
        std::vector<dnssd::SocketAddress> addresses;
        for (int i = input.byte() % 4; i > 0; --i) addresses.push_back(pelorin::fuzzing::bytesOf(input.piece()));
        // Ports as the daemon reports them, and beyond.
        const std::int64_t port = static_cast<std::int64_t>(input.number(3)) - 0x8000;
        std::optional<Bytes> txt;
        if (!(input.byte() & 1)) txt = pelorin::fuzzing::bytesOf(input.piece());
        service->completeResolution(std::move(addresses), port, std::move(txt));
        break;
      }
      case 1:  // withdrawn
        if (browser && !services.empty()) browser->withdraw(services[input.byte() % services.size()]);
        break;
      case 2:  // found again, resolving anew
        if (browser && !services.empty()) browser->announceAgain(services[input.byte() % services.size()]);
        break;
      default:
        if (op & 2) discovery.setAirPlayEnabled(!discovery.airPlayEnabled());
        else if (browser) browser->failSearch();
        break;
    }
    checkDevices(discovery.devices());
  }
  discovery.stop();
  return 0;
}
