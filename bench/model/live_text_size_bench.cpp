// A live text-size change of an extended session on Xorg with the dummy
// driver and on the headless GNOME desktop, from the last of two writes to the new mode in place (the 150 ms
// merge included): the session streams to the fake receiver, whose OFFER the
// receiver simulator answers on loopback. Reports the median and the slowest
// of ten changes and the machine's core count. Xorg needs root; the goal is
// a median of at most 400 ms.
#include <benchmark/benchmark.h>
#include <json/reader.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "bench_cores.h"
#include "displays/virtual_screen.h"
#include "model/desktop_model_bench.h"
#include "support/cast_receiver_simulator.h"
#include "support/fake_cast_receiver.h"
#include "support/test_pki.h"

namespace {

using namespace pelorin;
using namespace std::chrono_literals;

class QuietTelemetry final : public model::Telemetry {
 public:
  void signal(const std::string&, const Json::Value&, std::optional<double>) override {}
  base::Task<void> flush() override { co_return; }
};

void liveTextSize(benchmark::State& state, std::unique_ptr<bench::DesktopModelBench> desktop) {
  if (!desktop) return;
  base::PollMainQueue& queue = desktop->queue;
  testing::TestDeviceIdentity tv(std::time(nullptr));
  testing::CastReceiverSimulator simulator;
  testing::FakeCastReceiver::Options receiverOptions;
  receiverOptions.certificate = tv.tls.x509();
  receiverOptions.key = tv.tls.key().get();
  receiverOptions.authReply = [&tv](const Bytes& challenge) { return tv.answer(challenge); };
  receiverOptions.onMessage = [&simulator](const CastWire::Message& message, testing::FakeCastReceiver& receiver) {
    if (message.nameSpace != testing::FakeCastReceiver::kWebrtc || !message.text) return;
    Json::Value body;
    Json::Reader().parse(simulator.answerOffer(*message.text, {}), body);
    if (body.isObject()) receiver.sendJson(testing::FakeCastReceiver::kWebrtc, body, "t-1", "sender-0");
  };
  testing::FakeCastReceiver fake(receiverOptions);
  fake.onLaunch("674A0243", {testing::FakeCastReceiver::runningStatus("674A0243", "t-1", "s-1")});

  CastModelServices services = desktop->services(std::make_shared<QuietTelemetry>());
  services.session.trustRoots = std::vector<Bytes>{tv.root.der()};
  CastModel& model = desktop->extendedModel(std::move(services), fake.port(), 1);
  auto started = base::spawn(queue, model.startSelected());
  if (!queue.runUntil([&] { return model.streaming() || model.error(); }, 60s) || !model.streaming()) {
    state.SkipWithError(("not live: " + model.error().value_or(model.phase())).c_str());
    return;
  }

  const std::int64_t steps[] = {125, 150, 175, 100};
  std::vector<double> ms;
  std::size_t round = 0;
  for (auto _ : state) {
    const DisplayReadability first(steps[round % 4]), last(steps[(round + 1) % 4]);
    ++round;
    model.setReadability(first);
    model.setReadability(last);
    const auto begin = std::chrono::steady_clock::now();
    const std::uint32_t screen = model.liveDisplayIDs().front();
    const bool placed = queue.runUntil(
        [&] {
          return model.livePlan() && model.livePlan()->readability == last &&
                 VirtualScreen::matches(*desktop->server, screen, model.livePlan()->raster(0));
        },
        10s);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    if (!placed || !model.streaming()) {
      state.SkipWithError("the change did not land in place");
      break;
    }
  }
  state.counters["median_ms"] = bench::median(ms);
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["cores"] = pelorin::bench::allowedCoreCount();
  auto stopped = base::spawn(queue, model.stop());
  queue.runUntil([&] { return stopped.done(); }, 20s);
}

void liveTextSizeOnXorgDummy(benchmark::State& state) { liveTextSize(state, bench::DesktopModelBench::onXorg(state)); }
void liveTextSizeOnWayland(benchmark::State& state) { liveTextSize(state, bench::DesktopModelBench::onWayland(state)); }

BENCHMARK(liveTextSizeOnXorgDummy)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(liveTextSizeOnWayland)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
