// From startSelected() to `streaming`, stage by stage, against the fake Cast
// receiver (TLS on loopback) and the receiver simulator, with the simulated
// capture and encoder: the model's share of a start, median of 20 starts.
// Stages, timed on the real clock:
// - connect and authenticate: the start until the TV gets the LAUNCH (the
//   source listing, TLS, device authentication);
// - launch: until the TV gets the OFFER (the receiver application, the
//   sender made and its OFFER sent);
// - OFFER/ANSWER: until the TV sent its ANSWER;
// - capture start: until the model shows "Envoi de la première image…"
//   (the sender took the ANSWER, the capture started);
// - first frame: one picture given to the capture until `streaming`.
// The model's timers are on a virtual clock that does not move: no stage
// waits on a timer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "bench_cores.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "session_harness.h"
#include "support/avahi_daemon.h"
#include "support/wayland_desktop.h"

namespace pelorin::testing {
namespace {

class StartHarness final : public SessionHarness {
 public:
  using SessionHarness::controlNoDelay;
  using SessionHarness::environment;
  using SessionHarness::model;
  using SessionHarness::service;
  using SessionHarness::tvNoDelay;

  // The stage times of `starts` starts, each stopped before the next.
  bool measure(int starts, std::vector<std::vector<double>>& stages) {
    auto options = receiverOptions();
    auto answerIt = options.onMessage;
    options.onMessage = [this, answerIt](const CastWire::Message& message, FakeCastReceiver& receiver) {
      const Steady::time_point now = Steady::now();
      if (message.nameSpace == FakeCastReceiver::kReceiver && message.text &&
          message.text->find("\"LAUNCH\"") != std::string::npos) {
        launchAt.store(now.time_since_epoch().count());
      }
      if (message.nameSpace == FakeCastReceiver::kWebrtc) offerAt.store(now.time_since_epoch().count());
      answerIt(message, receiver);
      if (message.nameSpace == FakeCastReceiver::kWebrtc) answerAt.store(Steady::now().time_since_epoch().count());
    };
    fake = std::make_unique<FakeCastReceiver>(options);
    fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
    create();
    stages.assign(6, {});
    for (int i = 0; i < starts; ++i) {
      launchAt = offerAt = answerAt = 0;
      const Steady::time_point start = Steady::now();
      startSelected();
      if (!queue.runUntil([&] { return model->phase() == "Envoi de la première image…"; }, 10s)) return false;
      const Steady::time_point captureStarted = Steady::now();
      // A desktop's capture brings its own first picture.
      if (!onDesktop) captureService->deliverFrames();
      if (!queue.runUntil([&] { return model->streaming(); }, 10s)) return false;
      const Steady::time_point live = Steady::now();
      const auto at = [](const std::atomic<Steady::rep>& stamp) { return Steady::time_point(Steady::duration(stamp.load())); };
      stages[0].push_back(milliseconds(start, at(launchAt)));
      stages[1].push_back(milliseconds(at(launchAt), at(offerAt)));
      stages[2].push_back(milliseconds(at(offerAt), at(answerAt)));
      stages[3].push_back(milliseconds(at(answerAt), captureStarted));
      stages[4].push_back(milliseconds(captureStarted, live));
      stages[5].push_back(milliseconds(start, live));
      stop();
      if (model->holdsSession()) return false;
    }
    return true;
  }

  std::atomic<Steady::rep> launchAt{0}, offerAt{0}, answerAt{0};
  // The capture is a real desktop's (set `service` before measuring).
  bool onDesktop = false;
};

// Arguments: Nagle's algorithm off on the TV's side, on ours (1 or 0): a
// small answer held back for an ACK shows as tens of milliseconds.
void BM_StartSelectedToStreaming(benchmark::State& state) {
  const char* names[] = {"connect_auth_ms", "launch_ms", "offer_answer_ms", "capture_start_ms", "first_frame_ms",
                         "total_ms"};
  const bool tvNoDelay = state.range(0) != 0, ourNoDelay = state.range(1) != 0;
  for (auto _ : state) {
    StartHarness harness;
    harness.tvNoDelay = tvNoDelay;
    harness.controlNoDelay = ourNoDelay;
    std::vector<std::vector<double>> stages;
    if (!harness.measure(20, stages)) {
      state.SkipWithError("a start did not reach streaming");
      return;
    }
    for (std::size_t s = 0; s < stages.size(); ++s) state.counters[names[s]] = median(stages[s]);
    harness.finish();
  }
  const int cores = static_cast<int>(bench::allowedCores().size());
  state.counters["cores"] = cores;
  std::printf("startSelected() to streaming (TCP_NODELAY: TV %s, ours %s), median of 20 on %d cores:",
              tvNoDelay ? "on" : "off", ourNoDelay ? "on" : "off", cores);
  for (const char* name : names) std::printf(" %s=%.1f", name, state.counters[name].value);
  std::printf(" (goal: each stage <= 500 ms)\n");
}
BENCHMARK(BM_StartSelectedToStreaming)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->ArgNames({"tv_nodelay", "our_nodelay"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A returning user's start on the headless GNOME desktop: the portal answers
// from the kept restore token (no dialog) while the TV connection opens, the
// TV launches once it did, and the first picture is the first PipeWire
// buffer of the screen (through the simulated encoder). Here the first
// stage, to the LAUNCH, holds the screen-cast session's opening. Goal: the
// whole start at most 500 ms.
void BM_ReturningUserStartOnWayland(benchmark::State& state) {
  const char* names[] = {"consent_connect_auth_ms", "launch_ms", "offer_answer_ms", "capture_start_ms",
                         "first_frame_ms", "total_ms"};
  for (auto _ : state) {
    std::string whyNot;
    auto desktop = WaylandDesktop::start(whyNot);
    if (!desktop) {
      state.SkipWithError(whyNot.c_str());
      return;
    }
    auto client = desktop->showColour(0, true);
    const std::string token = desktop->seedMonitorConsent();
    auto consent = std::make_shared<platform::MemoryConsentStore>();
    auto portal = std::make_shared<platform::PortalCaptureService>(platform::PortalCaptureService::Options{
        .busAddress = desktop->busAddress(), .waylandDisplay = desktop->waylandDisplay(), .consent = consent});
    auto content = portal->readContent();
    auto* listed = std::get_if<platform::ShareableContent>(&content);
    if (token.empty() || !listed || listed->displays.empty()) {
      state.SkipWithError("no output or no kept consent on the desktop");
      return;
    }
    consent->remember(platform::PortalCaptureService::consentKey(
                          platform::ContentFilter::ofDisplay(listed->displays.front())),
                      token);
    StartHarness harness;
    harness.service = portal;
    harness.onDesktop = true;
    // Sound comes from the sound server's tap, none here.
    harness.environment["ORVANTA_NO_AUDIO"] = "1";
    std::vector<std::vector<double>> stages;
    if (!harness.measure(10, stages)) {
      const std::string why = "a start did not reach streaming: " + harness.model->phase() + " / " +
                              harness.model->error().value_or(harness.model->detail());
      state.SkipWithError(why.c_str());
      return;
    }
    for (std::size_t s = 0; s < stages.size(); ++s) state.counters[names[s]] = median(stages[s]);
    harness.finish();
  }
  std::printf("a returning user's start on Wayland, median of 10:");
  for (const char* name : names) std::printf(" %s=%.1f", name, state.counters[name].value);
  std::printf(" (goal: total <= 500 ms)\n");
}
BENCHMARK(BM_ReturningUserStartOnWayland)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace pelorin::testing
