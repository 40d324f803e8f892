// Reading the online displays for the AirPlay engine, as its watch does on
// the main thread every 0.5 s, on Xorg with the dummy driver: four outputs
// side by side and two RandR monitors beyond them. Reports the median and
// 99th percentile of one reading, and the cores it may run on. Needs root
// (Xorg); the goal is a median of at most 1 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "airplay/airplay_arrangement.h"
#include "base/virtual_main_queue.h"
#include "bench_cores.h"
#include "platform/display/x11/x11_display_server.h"
#include "support/process.h"
#include "support/x_server.h"

namespace {

using pelorin::testing::TestXServer;

bool xrandr(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), {"xrandr", "-d", display});
  return pelorin::testing::runProcess(args).exitCode == 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void onlineDisplaysOnXorgDummy(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("Xorg with the dummy driver runs as root only");
    return;
  }
  auto x = TestXServer::xorgDummy();
  if (!x->running()) {
    state.SkipWithError(x->failure().c_str());
    return;
  }
  const std::string& d = x->display();
  bool ready = true;
  for (int i = 1; i < 4; ++i) {
    std::string output = "DUMMY" + std::to_string(i);
    ready = ready && xrandr(d, {"--addmode", output, "1920x1080"}) &&
            xrandr(d, {"--output", output, "--mode", "1920x1080", "--pos", std::to_string(1920 * i) + "x0"});
  }
  ready = ready && xrandr(d, {"--fb", "10240x1080"}) &&
          xrandr(d, {"--setmonitor", "BENCH-A", "1280/338x720/190+7680+0", "none"}) &&
          xrandr(d, {"--setmonitor", "BENCH-B", "1280/338x720/190+8960+0", "none"});
  pelorin::base::VirtualMainQueue queue;
  auto server = ready ? pelorin::platform::X11DisplayServer::connect(queue, d.c_str()) : nullptr;
  if (!server) {
    state.SkipWithError("could not set up four outputs and two monitors");
    return;
  }

  std::vector<double> ms;
  std::size_t count = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto displays = pelorin::AirPlayArrangement::onlineDisplays(*server);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    count = displays.size();
    benchmark::DoNotOptimize(displays);
  }
  state.counters["displays"] = static_cast<double>(count);
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["cores"] = double(pelorin::bench::allowedCores().size());
}

BENCHMARK(onlineDisplaysOnXorgDummy)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
