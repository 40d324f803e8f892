// A Cast start in mode extended, from startSelected() to the common session
// set-up (the texts turn to "Connexion à …"), on Xorg with the dummy driver
// and on the headless GNOME desktop: screens made, placed in their modes and
// listed by the capture, on the real clock (the settling polls every
// 100 ms). One, two and four screens; reports the median and the slowest of
// the runs, and the machine's core count. Xorg needs root; the goal is a
// median of at most 1 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench_cores.h"
#include "model/desktop_model_bench.h"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;

// Counts the statistics the starts send; nothing leaves the process.
class CountingTelemetry final : public model::Telemetry {
 public:
  void signal(const std::string& type, const Json::Value&, std::optional<double>) override {
    if (type == "Cast.started") ++started;
  }
  base::Task<void> flush() override { co_return; }
  int started = 0;
};

void extendedStart(benchmark::State& state, std::unique_ptr<bench::DesktopModelBench> desktop) {
  if (!desktop) return;
  base::PollMainQueue& queue = desktop->queue;
  auto telemetry = std::make_shared<CountingTelemetry>();
  // The start ends at the channel's connect: nobody needs to answer it.
  CastModel& model = desktop->extendedModel(desktop->services(telemetry), 9, state.range(0));
  if (model.startUnavailableReason()) {
    state.SkipWithError(model.startUnavailableReason()->c_str());
    return;
  }

  std::vector<double> ms;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    auto started = base::spawn(queue, model.startSelected());
    const bool connecting =
        queue.runUntil([&] { return model.phase().rfind("Connexion à", 0) == 0 || model.error(); }, 20s);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (!connecting || model.error() || model.liveDisplayIDs().size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError(("no common set-up: " + model.error().value_or(model.phase())).c_str());
      break;
    }
    auto stopped = base::spawn(queue, model.stop());
    queue.runUntil([&] { return stopped.done(); }, 20s);
  }
  state.counters["screens"] = static_cast<double>(state.range(0));
  state.counters["median_ms"] = bench::median(ms);
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["starts"] = telemetry->started;
  state.counters["cores"] = pelorin::bench::allowedCoreCount();
}

void extendedStartOnXorgDummy(benchmark::State& state) {
  extendedStart(state, bench::DesktopModelBench::onXorg(state));
}
void extendedStartOnWayland(benchmark::State& state) {
  extendedStart(state, bench::DesktopModelBench::onWayland(state));
}

BENCHMARK(extendedStartOnXorgDummy)->Arg(1)->Arg(2)->Arg(4)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(extendedStartOnWayland)->Arg(1)->Arg(2)->Arg(4)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
