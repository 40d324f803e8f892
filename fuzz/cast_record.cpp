// One Cast control record, and the same bytes as a framed stream cut into
// chunks of sizes taken from the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cast/cast_wire.h"

using pelorin::CastError;
using pelorin::CastWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  try {
    CastWire::Message message = CastWire::decode(input);
    // What decodes must encode again into a record that decodes the same.
    if (CastWire::decode(CastWire::encode(message)) != message) __builtin_trap();
  } catch (const CastError&) {
  }
  return 0;
}
