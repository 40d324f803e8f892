// Decoding inbound control traffic: a small JSON message and a 64 KiB one.
#include <benchmark/benchmark.h>

#include "cast/cast_wire.h"

namespace {

pelorin::Bytes frameOfSize(std::size_t total) {
  pelorin::CastWire::Message message{"sender-0", "receiver-0", "urn:x-cast:com.google.cast.webrtc", std::string(),
                                     std::nullopt};
  const std::size_t overhead = pelorin::CastWire::framed(message).size();
  // The text's length varint takes one to three bytes.
  for (std::size_t length = total - overhead; length + 2 >= total - overhead; --length) {
    message.text = std::string(length, 'x');
    try {
      if (pelorin::CastWire::framed(message).size() == total) break;
    } catch (const pelorin::CastError&) {
      // one or two bytes too long for the record limit
    }
  }
  return pelorin::CastWire::framed(message);
}

void decodeFrames(benchmark::State& state) {
  const pelorin::Bytes frame = frameOfSize(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    pelorin::CastWire::Decoder decoder;
    auto messages = decoder.append(frame);
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

// 100 bytes framed, and the largest frame (65536-byte record).
BENCHMARK(decodeFrames)->Arg(100)->Arg(65540);
