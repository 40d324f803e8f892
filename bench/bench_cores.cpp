// Linked into every benchmark: its header names the cores the process may
// run on (its affinity mask, as taskset sets it), not the machine's.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_cores.h"

namespace {

const bool kCoresReported = [] {
  const std::vector<int> cores = pelorin::bench::allowedCores();
  std::string list;
  for (int core : cores) {
    if (!list.empty()) list += ',';
    list += std::to_string(core);
  }
  benchmark::AddCustomContext("allowed_cores", std::to_string(cores.size()) + " (" + list + ")");
  return true;
}();

}  // namespace
