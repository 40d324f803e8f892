#pragma once
// What the model's benchmarks on a desktop of their own share: Xorg with the
// dummy driver, or the headless GNOME desktop (Wayland: virtual monitors of
// the screen-cast portal), installed as the process's display service with
// its capture; a model on it whose TV "Salon" is announced at a port on
// loopback; and the median of runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/defaults.h"
#include "base/poll_main_queue.h"
#include "model/capture_source_listing.h"
#include "model/cast_model.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/display/portal/portal_display_server.h"
#include "platform/display/x11/x11_display_server.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/encoder/sim/sim_compression_session.h"
#include "platform/power/sim/sim_power.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "platform/tls/openssl/openssl_tls_connection.h"
#include "support/wayland_desktop.h"
#include "support/x_server.h"

namespace pelorin::bench {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class DesktopModelBench {
 public:
  // Nothing, with the benchmark skipped, where Xorg cannot run.
  static std::unique_ptr<DesktopModelBench> onXorg(benchmark::State& state) {
    if (geteuid() != 0) {
      state.SkipWithError("Xorg with the dummy driver runs as root only");
      return nullptr;
    }
    std::unique_ptr<DesktopModelBench> bench(new DesktopModelBench);
    bench->x = testing::TestXServer::xorgDummy();
    if (!bench->x->running()) {
      state.SkipWithError(bench->x->failure().c_str());
      return nullptr;
    }
    bench->server = platform::X11DisplayServer::connect(bench->queue, bench->x->display().c_str());
    if (!bench->server) {
      state.SkipWithError("no RandR 1.5");
      return nullptr;
    }
    bench->capture = std::make_shared<platform::X11CaptureService>(bench->x->display());
    bench->install();
    return bench;
  }

  // Nothing, with the benchmark skipped, where the GNOME desktop cannot run.
  static std::unique_ptr<DesktopModelBench> onWayland(benchmark::State& state) {
    std::unique_ptr<DesktopModelBench> bench(new DesktopModelBench);
    std::string whyNot;
    bench->wayland = testing::WaylandDesktop::start(whyNot);
    if (!bench->wayland) {
      state.SkipWithError(whyNot.c_str());
      return nullptr;
    }
    auto monitors = std::make_shared<platform::VirtualMonitors>();
    auto consent = std::make_shared<platform::MemoryConsentStore>();
    bench->server = platform::PortalDisplayServer::connect(
        bench->queue,
        {.busAddress = bench->wayland->busAddress(), .desktop = "GNOME", .monitors = monitors, .consent = consent},
        whyNot);
    if (!bench->server) {
      state.SkipWithError(whyNot.c_str());
      return nullptr;
    }
    bench->capture = std::make_shared<platform::PortalCaptureService>(
        platform::PortalCaptureService::Options{.busAddress = bench->wayland->busAddress(),
                                                .waylandDisplay = bench->wayland->waylandDisplay(),
                                                .consent = consent,
                                                .virtualMonitors = monitors});
    bench->install();
    return bench;
  }

  ~DesktopModelBench() {
    model.reset();
    platform::setCurrentDisplayServer(nullptr);
  }

  // What a session runs on here, without sound; the caller adds the rest.
  CastModelServices services(std::shared_ptr<model::Telemetry> telemetry) {
    CastModelServices s{queue, defaults, network.factory(), network.factory(), *listing, access, info,
                        false, {}, options, 4242};
    s.session.connector = platform::openSslTlsConnection;
    s.session.capture.service = capture;
    s.session.capture.encoderFactory = std::make_shared<encoder::sim::SimEncoderFactory>();
    s.session.power = std::make_shared<power::SimPower>();
    s.session.telemetry = std::move(telemetry);
    s.session.environment = [] { return std::map<std::string, std::string>{{"ORVANTA_NO_AUDIO", "1"}}; };
    return s;
  }

  // The model made of `s`, with "Salon" listed at `port` and the sources read,
  // set for `screens` extended screens at 1080p.
  CastModel& extendedModel(CastModelServices s, int port, std::int64_t screens) {
    using namespace std::chrono_literals;
    model = std::make_unique<CastModel>(std::move(s));
    model->discovery().start();
    network.browser("_googlecast._tcp.")
        ->announce("Salon")
        ->completeResolution({dnssd::socketAddress("127.0.0.1")}, port,
                             dnssd::txtRecordFromEntries({"fn=Salon", "md=Chromecast", "ca=4101"}));
    queue.runUntil([&] { return !model->discovery().devices().empty(); }, 10s);
    model->refreshSources();
    queue.runUntil([&] { return !model->loading(); }, 10s);
    model->setMode(CastMode::extended);
    model->setScreenCount(screens);
    model->setQuality(*VideoQuality::fromRawValue("fullHD1080"));
    return *model;
  }

  base::PollMainQueue queue;
  std::unique_ptr<testing::TestXServer> x;
  std::unique_ptr<testing::WaylandDesktop> wayland;
  std::shared_ptr<platform::DisplayServer> server;
  std::shared_ptr<platform::CaptureService> capture;
  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  std::unique_ptr<CaptureSourceListing> listing;
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  std::unique_ptr<CastModel> model;

 private:
  DesktopModelBench() = default;
  void install() {
    platform::setCurrentDisplayServer(server);
    listing = std::make_unique<CaptureSourceListing>(capture, queue);
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    // The TV listens on loopback.
    options.castToThisComputer = true;
  }
};

}  // namespace pelorin::bench
