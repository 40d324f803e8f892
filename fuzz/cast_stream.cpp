// The inbound control stream: the same bytes appended at once and in chunks
// of sizes taken from the input must give the same messages, the same
// failure and the same kept buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cast/cast_wire.h"
#include "fuzz_input.h"

using pelorin::CastError;
using pelorin::CastWire;
using pelorin::fuzzing::FuzzInput;

namespace {

struct Outcome {
  std::vector<CastWire::Message> messages;
  bool failed = false;
  pelorin::Bytes buffer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  // Chunk sizes first (one byte each, 0 ends the list), then the stream.
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 32 && !input.empty(); ++i) {
    std::size_t chunk = input.byte();
    if (chunk == 0) break;
    sizes.push_back(chunk * chunk);  // 1 … 65025 bytes, small ones likelier
  }
  auto stream = input.rest();

  Outcome whole;
  {
    CastWire::Decoder decoder;
    try {
      whole.messages = decoder.append(stream);
    } catch (const CastError&) {
      whole.failed = true;
    }
    whole.buffer = decoder.buffer();
  }

  Outcome chunked;
  {
    CastWire::Decoder decoder;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < stream.size(); ++i) {
      std::size_t length = sizes.empty() ? 1 : sizes[i % sizes.size()];
      length = std::min(length, stream.size() - offset);
      try {
        auto messages = decoder.append(stream.subspan(offset, length));
        chunked.messages.insert(chunked.messages.end(), messages.begin(), messages.end());
      } catch (const CastError&) {
        chunked.failed = true;
        offset += length;
        break;
      }
      offset += length;
    }
    chunked.buffer = decoder.buffer();
  }

  if (whole.failed != chunked.failed) __builtin_trap();
  if (!whole.failed) {
    if (whole.messages != chunked.messages || whole.buffer != chunked.buffer) __builtin_trap();
  } else {
    // Both stop at the same failing frame; the chunked decoder has seen less
    // of what follows it.
    if (!whole.messages.empty()) __builtin_trap();
    if (chunked.buffer.size() > whole.buffer.size() ||
        !std::equal(chunked.buffer.begin(), chunked.buffer.end(), whole.buffer.begin())) {
      __builtin_trap();
    }
  }
  return 0;
}
