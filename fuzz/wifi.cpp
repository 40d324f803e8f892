// What the Wi-Fi reader takes from outside: the kernel's generic netlink
// answers (the controller's GETFAMILY, an nl80211 interface dump, and the
// check of each receive for the dump's end) and the output of `iw`. Names
// read are whole and channels are those of their frequency.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/wifi/linux/linux_wifi.h"

namespace {

namespace wifi = pelorin::wifi;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  const auto rest = input.rest();
  const std::string text = pelorin::fuzzing::textOf(rest);
  switch (mode % 3) {
    case 0: {
      // One receive's bytes, as the dump reads them.
      wifi::endsDump(rest);
      for (const wifi::Nl80211Interface& interface : wifi::nl80211Interfaces(rest)) {
        check(!interface.name.empty() && interface.name.find('\0') == std::string::npos);
        check(interface.name.size() < rest.size());
        if (interface.frequency) wifi::channelOfFrequency(static_cast<int>(*interface.frequency));
      }
      break;
    }
    case 1:
      wifi::genericFamilyId(rest);
      break;
    case 2: {
      if (auto name = wifi::iwFirstInterface(text)) {
        check(!name->empty() && name->find('\n') == std::string::npos && text.find(*name) != std::string::npos);
      }
      if (auto channel = wifi::iwLinkChannel(text)) check(channel->number > 0);
      break;
    }
  }
  return 0;
}
