// The computer's pretty name as /etc/machine-info holds it (shell-style
// KEY=VALUE lines, quoting), read as discovery reads it to recognise this
// computer's own AirPlay announcement among those of the network.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cast/cast_device.h"
#include "fuzz_input.h"
#include "platform/host/host_identity.h"

namespace {

std::filesystem::path file() {
  static const std::filesystem::path path = [] {
    std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    return base / ("pelorin-fuzz-machine-info-" + std::to_string(::getpid()));
  }();
  static const std::string removed = path.string();
  static const bool registered = [] {
    std::atexit([] { std::filesystem::remove(removed); });
    return true;
  }();
  (void)registered;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pelorin::fuzzing::FuzzInput input(data, size);
  const std::string announced = pelorin::fuzzing::textOf(input.piece());
  const std::string deviceID = pelorin::fuzzing::textOf(input.piece());
  auto content = input.rest();
  {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto host = pelorin::host::systemHostIdentity(file());
  auto name = host->computerName();
  // One line of the file at most, and never an empty name.
  if (name && (name->empty() || name->find('\n') != std::string::npos)) __builtin_trap();
  pelorin::ThisMac mac = pelorin::ThisMac::current(*host);
  mac.owns(announced, {announced, "192.0.2.7", "fe80::1%eth0"}, deviceID);
  if (mac.computerName && !mac.owns(*mac.computerName, {}, std::nullopt)) __builtin_trap();
  return 0;
}
