// Annex B conversion of one access unit on one core: a 1080p key frame of
// about 60 KB and a 4K one of about 250 KB, each in eight slices behind
// 4-byte lengths, with their parameter sets. Reports µs per frame and the
// cores the process ran on.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "bench_cores.h"
#include "capture/h264.h"

namespace {

using namespace pelorin;

Bytes lengthPrefixedSlices(std::size_t totalBytes, int slices) {
  Bytes sample;
  std::uint32_t seed = 7;
  const std::size_t each = totalBytes / std::size_t(slices) - 4;
  for (int s = 0; s < slices; ++s) {
    for (int shift = 24; shift >= 0; shift -= 8) sample.push_back(std::uint8_t(each >> shift));
    sample.push_back(0x65);
    for (std::size_t i = 1; i < each; ++i) {
      seed = seed * 1664525u + 1013904223u;
      sample.push_back(std::uint8_t(seed >> 24));
    }
  }
  return sample;
}

void accessUnit(benchmark::State& state, std::size_t bytes) {
  const int cores = bench::runOn(bench::lastCores(1));
  const Bytes sample = lengthPrefixedSlices(bytes, 8);
  const std::vector<Bytes> parameterSets = {{0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x96},
                                            {0x68, 0xce, 0x3c, 0x80}};
  for (auto _ : state) {
    Bytes unit = H264::annexB(sample, 4, parameterSets, 8'388'608);
    benchmark::DoNotOptimize(unit.data());
  }
  state.counters["cores"] = cores;
  state.counters["bytes"] = double(sample.size());
  state.SetBytesProcessed(std::int64_t(state.iterations() * sample.size()));
}

BENCHMARK_CAPTURE(accessUnit, fullHD_60KB, 60'000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(accessUnit, ultraHD_250KB, 250'000)->Unit(benchmark::kMicrosecond);

}  // namespace
