// From the login manager's PrepareForSleep(true) to the release of our sleep
// inhibitor, when the application lets go at once: the D-Bus share of the
// sleep notice (private bus, fake login manager, real main queue). The
// wake and the new inhibitor between rounds are not timed.
#include <benchmark/benchmark.h>

#include <thread>

#include "bench_cores.h"
#include "base/poll_main_queue.h"
#include "platform/power/logind/logind_power.h"
#include "support/fake_login_manager.h"

namespace pelorin {
namespace {

void BM_SleepNoticeToRelease(benchmark::State& state) {
  std::string whyNot;
  auto fake = testing::FakeLoginManager::start(whyNot);
  if (!fake) {
    state.SkipWithError(whyNot.c_str());
    return;
  }
  base::PollMainQueue queue;
  power::LogindPower power(queue, {fake->systemBusAddress(), fake->sessionBusAddress()});
  power.setSleepHandlers({[](std::function<void()> done) { done(); }, [] {}});
  auto held = [&] { return fake->openInhibitors("sleep") == 1; };
  if (!queue.runUntil(held, std::chrono::seconds(10))) {
    state.SkipWithError("no sleep inhibitor");
    return;
  }
  for (auto _ : state) {
    fake->prepareForSleep(true);
    if (!queue.runUntil([&] { return !held(); }, std::chrono::seconds(10))) {
      state.SkipWithError("the inhibitor was not released");
      return;
    }
    state.PauseTiming();
    fake->prepareForSleep(false);
    const bool again = queue.runUntil(held, std::chrono::seconds(10));
    state.ResumeTiming();
    if (!again) {
      state.SkipWithError("no new inhibitor after wake");
      return;
    }
  }
  state.counters["cores"] = pelorin::bench::allowedCoreCount();
}
BENCHMARK(BM_SleepNoticeToRelease)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
}  // namespace pelorin
