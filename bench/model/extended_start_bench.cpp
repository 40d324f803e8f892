// A Cast start in mode extended, from startSelected() to the common session
// set-up (the texts turn to "Connexion à …"), on Xorg with the dummy driver:
// screens made, placed in their modes and listed by the X11 capture, on the
// real clock (the settling polls every 100 ms). One, two and four screens;
// reports the median and the slowest of the runs, and the machine's core
// count. Needs root (Xorg); the goal is a median of at most 1 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/defaults.h"
#include "base/poll_main_queue.h"
#include "model/capture_source_listing.h"
#include "model/cast_model.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/display/x11/x11_display_server.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/encoder/sim/sim_compression_session.h"
#include "platform/power/sim/sim_power.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "platform/tls/openssl/openssl_tls_connection.h"
#include "support/x_server.h"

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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void extendedStartOnXorgDummy(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("Xorg with the dummy driver runs as root only");
    return;
  }
  auto x = testing::TestXServer::xorgDummy();
  if (!x->running()) {
    state.SkipWithError(x->failure().c_str());
    return;
  }
  base::PollMainQueue queue;
  auto server = platform::X11DisplayServer::connect(queue, x->display().c_str());
  if (!server) {
    state.SkipWithError("no RandR 1.5");
    return;
  }
  platform::setCurrentDisplayServer(server);
  auto capture = std::make_shared<platform::X11CaptureService>(x->display());
  auto telemetry = std::make_shared<CountingTelemetry>();

  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  CaptureSourceListing listing(capture, queue);
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  options.bundleIdentifier = "app.pelorin.mac";
  options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
  CastModelServices services{queue, defaults, network.factory(), network.factory(), listing, access, info,
                             false, {}, options, 4242};
  services.session.connector = platform::openSslTlsConnection;
  services.session.capture.service = capture;
  services.session.capture.encoderFactory = std::make_shared<encoder::sim::SimEncoderFactory>();
  services.session.power = std::make_shared<power::SimPower>();
  services.session.telemetry = telemetry;
  services.session.environment = [] { return std::map<std::string, std::string>{{"ORVANTA_NO_AUDIO", "1"}}; };
  CastModel model(std::move(services));
  model.discovery().start();
  // The start ends at the channel's connect: nobody needs to answer it.
  network.browser("_googlecast._tcp.")
      ->announce("Salon")
      ->completeResolution({dnssd::socketAddress("127.0.0.1")}, 9,
                           dnssd::txtRecordFromEntries({"fn=Salon", "md=Chromecast", "ca=4101"}));
  queue.runUntil([&] { return !model.discovery().devices().empty(); }, 10s);
  model.refreshSources();
  queue.runUntil([&] { return !model.loading(); }, 10s);
  model.setMode(CastMode::extended);
  model.setScreenCount(state.range(0));
  model.setQuality(*VideoQuality::fromRawValue("fullHD1080"));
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
  state.counters["median_ms"] = median(ms);
  state.counters["max_ms"] = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  state.counters["starts"] = telemetry->started;
  state.counters["cores"] = std::thread::hardware_concurrency();
  platform::setCurrentDisplayServer(nullptr);
}

BENCHMARK(extendedStartOnXorgDummy)->Arg(1)->Arg(2)->Arg(4)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
