#pragma once
// Which cores a benchmark's threads run on: the calling thread's affinity,
// inherited by the threads it starts afterwards.
#include <sched.h>

#include <vector>

namespace pelorin::bench {

// The cores the calling thread may run on, in ascending order.
inline std::vector<int> allowedCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cores.push_back(cpu);
  }
  return cores;
}

// How many cores the calling thread may run on.
inline int allowedCoreCount() { return static_cast<int>(allowedCores().size()); }

// Restricts the calling thread to `cores`; returns how many that is.
inline int runOn(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cores) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
  return CPU_COUNT(&set);
}

// The last `count` allowed cores (all of them when there are fewer).
inline std::vector<int> lastCores(std::size_t count) {
  std::vector<int> cores = allowedCores();
  if (cores.size() > count) cores.erase(cores.begin(), cores.end() - static_cast<std::ptrdiff_t>(count));
  return cores;
}

}  // namespace pelorin::bench
