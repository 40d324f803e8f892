// The end of a live screen session against the fake Cast receiver and the
// receiver simulator on loopback, simulated capture, median of 20 sessions:
// - stop() to "Prêt à diffuser", split into: the capture stopped; the rest
//   (the sender torn down, the channel closing, the resting texts); and apart,
//   stop() to the STOP read by the TV;
// - with the logind power management on a private bus and the fake login
//   manager: PrepareForSleep(true) to the release of the sleep inhibitor
//   (the session torn down first). The wake and the resume are not timed.
// The model's timers are on a virtual clock that only moves for the resume.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>

#include "bench_cores.h"
#include "platform/power/logind/logind_power.h"
#include "session_harness.h"
#include "support/fake_login_manager.h"

namespace pelorin::testing {
namespace {

class StopHarness final : public SessionHarness {
 public:
  // Capture stopped, the rest, total, STOP at the TV: one entry per stop.
  bool measureStops(int stops, std::vector<std::vector<double>>& steps) {
    auto options = receiverOptions();
    auto answer = options.onMessage;
    options.onMessage = [this, answer](const CastWire::Message& message, FakeCastReceiver& receiver) {
      if (message.nameSpace == FakeCastReceiver::kReceiver && message.text &&
          message.text->find("\"STOP\"") != std::string::npos) {
        stopAt.store(Steady::now().time_since_epoch().count());
      }
      answer(message, receiver);
    };
    fake = std::make_unique<FakeCastReceiver>(options);
    fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
    create();
    steps.assign(4, {});
    for (int i = 0; i < stops; ++i) {
      if (!goLive()) return false;
      stopAt = 0;
      const Steady::time_point start = Steady::now();
      auto stopped = base::spawn(queue, model->stop());
      if (!queue.runUntil([&] { return captureService->running().empty(); }, 10s)) return false;
      const Steady::time_point captureStopped = Steady::now();
      if (!queue.runUntil([&] { return stopped.done(); }, 10s)) return false;
      const Steady::time_point rest = Steady::now();
      if (model->phase() != "Prêt à diffuser" || !fake->waitFor([&](const auto&) { return stopAt.load() != 0; })) {
        return false;
      }
      const Steady::time_point atTV{Steady::duration(stopAt.load())};
      steps[0].push_back(milliseconds(start, captureStopped));
      steps[1].push_back(milliseconds(captureStopped, rest));
      steps[2].push_back(milliseconds(start, rest));
      steps[3].push_back(milliseconds(start, atTV));
    }
    return true;
  }

  // PrepareForSleep(true) to the sleep inhibitor's release, each from a live
  // session resumed after the previous wake.
  bool measureSleeps(int sleeps, FakeLoginManager& login, std::vector<double>& releases) {
    powerService = std::make_shared<power::LogindPower>(
        queue, power::LogindPower::Buses{login.systemBusAddress(), login.sessionBusAddress()});
    create();
    auto sleepHeld = [&] { return login.openInhibitors("sleep") == 1; };
    if (!goLive() || !queue.runUntil(sleepHeld, 10s)) return false;
    for (int i = 0; i < sleeps; ++i) {
      const Steady::time_point notice = Steady::now();
      login.prepareForSleep(true);
      if (!queue.runUntil([&] { return !sleepHeld(); }, 10s)) return false;
      releases.push_back(milliseconds(notice, Steady::now()));
      if (model->holdsSession()) return false;
      login.prepareForSleep(false);
      if (!queue.runUntil([&] { return sleepHeld() && !model->reconnection().asleep; }, 10s)) return false;
      announceTV();
      queue.advance(3s);
      if (!queue.runUntil([&] { return model->phase() == "Envoi de la première image…"; }, 10s)) return false;
      captureService->deliverFrames();
      if (!queue.runUntil([&] { return model->streaming(); }, 10s)) return false;
    }
    return true;
  }

  std::atomic<Steady::rep> stopAt{0};
};

void BM_StopToRest(benchmark::State& state) {
  const char* names[] = {"capture_stopped_ms", "then_at_rest_ms", "total_ms", "stop_at_tv_ms"};
  std::vector<std::vector<double>> steps;
  for (auto _ : state) {
    StopHarness harness;
    const bool measured = harness.measureStops(20, steps);
    harness.finish();
    if (!measured) {
      state.SkipWithError("a session did not start or come to rest");
      return;
    }
  }
  const int cores = static_cast<int>(bench::allowedCores().size());
  state.counters["cores"] = cores;
  std::printf("stop() to \"Prêt à diffuser\", median of 20 on %d cores:", cores);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    state.counters[names[s]] = median(steps[s]);
    std::printf(" %s=%.1f", names[s], median(steps[s]));
  }
  std::printf(" (goal: total <= 250 ms)\n");
}
BENCHMARK(BM_StopToRest)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SleepNoticeToReleaseWhileLive(benchmark::State& state) {
  std::vector<double> releases;
  for (auto _ : state) {
    std::string whyNot;
    auto login = FakeLoginManager::start(whyNot);
    if (!login) {
      state.SkipWithError(whyNot.c_str());
      return;
    }
    StopHarness harness;
    const bool measured = harness.measureSleeps(20, *login, releases);
    harness.finish();
    if (!measured) {
      state.SkipWithError("a live session did not end on sleep or resume after wake");
      return;
    }
  }
  const int cores = static_cast<int>(bench::allowedCores().size());
  state.counters["cores"] = cores;
  state.counters["release_ms"] = median(releases);
  std::printf("PrepareForSleep(true) to the sleep inhibitor's release, live session, median of 20 on %d cores: "
              "%.1f ms (goal: <= 1000 ms)\n",
              cores, median(releases));
}
BENCHMARK(BM_SleepNoticeToReleaseWhileLive)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pelorin::testing
