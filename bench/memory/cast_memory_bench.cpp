// The whole program's memory while it casts a changing 1920 × 1080 screen in 1080p
// with its PulseAudio sound to the fake TV, then again after a stop and a new
// start (a reconnection): the peak resident size of each cast (VmRSS sampled
// every 33 ms over 15 s) and, at the end of each, its memory by part (heap,
// anonymous memory, screen-cast buffers, libraries) from smaps. CastMemory
// casts an Xvfb screen; CastMemoryOnWayland the headless GNOME desktop's
// monitor through the portal (the program an X11 client of its XWayland, the
// user's consent a kept restore token: no dialog), a quarter of it showing
// new noise every frame.
// Build it in Release (README, benchmarks): the figures are the shipped
// program's. ORVANTA_BENCH_CAST_SECONDS changes the 15 s,
// ORVANTA_BENCH_POINTER_PERCENT the pointer's size (150 %, drawn into every
// picture; 100: the screen's own); GLIBC_TUNABLES and MALLOC_ARENA_MAX reach
// the program; ORVANTA_BENCH_PROGRAM names another
// build of it to measure (tests/app/cast/orvanta_test_roots of an older tree).
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "app/program_copy.h"
#include "app/wait_helpers.h"
#include "bench_cores.h"
#include "memory/process_memory.h"
#include "platform/capture/portal/portal_capture_service.h"
#include "support/avahi_daemon.h"
#include "support/cast_receiver_simulator.h"
#include "support/fake_cast_receiver.h"
#include "support/process.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tree_paths.h"
#include "support/wayland_desktop.h"
#include "support/x_painter.h"
#include "support/x_server.h"

namespace pelorin::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using app::test::Copy;
using app::test::eventually;
using app::test::readFile;
using testing::FakeCastReceiver;

constexpr char kMirroringApp[] = "674A0243";

std::int64_t residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

void printParts(const char* when, pid_t pid) {
  auto parts = partsOf(pid);
  if (!parts) return;
  std::vector<std::pair<std::string, PartSize>> sorted(parts->begin(), parts->end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rssKiB > b.second.rssKiB; });
  std::printf("memory by part, %s (rss KiB):\n", when);
  std::int64_t rest = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i < 14) {
      std::printf("  %-40s %8lld\n", sorted[i].first.c_str(), static_cast<long long>(sorted[i].second.rssKiB));
    } else {
      rest += sorted[i].second.rssKiB;
    }
  }
  std::printf("  %-40s %8lld\n", "others", static_cast<long long>(rest));
}

struct Rig {
  bool wayland = false;
  std::unique_ptr<testing::WaylandDesktop> desktop;
  std::unique_ptr<testing::BackgroundProcess> noise;
  testing::TempDir dir;
  testing::TestDeviceIdentity tv{std::time(nullptr)};
  std::unique_ptr<testing::AvahiDaemon> avahi;
  std::unique_ptr<testing::PulseDaemon> pulse;
  std::unique_ptr<testing::TestXServer> x;
  testing::CastReceiverSimulator simulator;
  std::unique_ptr<FakeCastReceiver> receiver;
  std::map<std::string, std::string> environment;

  std::string start() {
    std::string whyNot;
    avahi = testing::AvahiDaemon::start(whyNot);
    if (!avahi) return whyNot;
    pulse = testing::PulseDaemon::start(whyNot);
    if (!pulse) return whyNot;
    Json::Value settings;
    settings["telemetryConsent"] = "denied";
    settings["videoQuality"] = "fullHD1080";
    // The pointer's size: above 100 % (150 by default) every picture passes
    // through the drawn pointer.
    if (const char* percent = std::getenv("ORVANTA_BENCH_POINTER_PERCENT")) settings["cursorPercent"] = std::atoi(percent);
    std::string display;
    if (wayland) {
      desktop = testing::WaylandDesktop::start(whyNot, 1920, 1080, testing::WaylandDesktop::Compositor::gnomeShell,
                                               true);
      if (!desktop) return whyNot;
      // The consent a returning user gave, kept as the program keeps it.
      const std::string token = desktop->seedMonitorConsent();
      platform::PortalCaptureService portal({.busAddress = desktop->busAddress(),
                                             .waylandDisplay = desktop->waylandDisplay()});
      auto content = portal.readContent();
      auto* listed = std::get_if<platform::ShareableContent>(&content);
      if (token.empty() || !listed || listed->displays.empty()) return "no output or no kept consent on the desktop";
      settings["screenCastRestoreTokens"][platform::PortalCaptureService::consentKey(
          platform::ContentFilter::ofDisplay(listed->displays.front()))] = token;
    } else {
      x = testing::TestXServer::xvfb(1920, 1080);
      if (!x->running()) return x->failure();
      display = x->display();
    }
    FakeCastReceiver::Options options;
    options.certificate = tv.tls.x509();
    options.key = tv.tls.key().get();
    options.authReply = [this](const Bytes& challenge) { return tv.answer(challenge); };
    options.onMessage = [this](const CastWire::Message& message, FakeCastReceiver& receiver) {
      if (message.nameSpace != FakeCastReceiver::kWebrtc || !message.text) return;
      Json::Value body;
      Json::Reader().parse(simulator.answerOffer(*message.text), body);
      if (body.isObject()) receiver.sendJson(FakeCastReceiver::kWebrtc, body, "t-1", "sender-0");
    };
    receiver = std::make_unique<FakeCastReceiver>(options);
    receiver->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
    const fs::path root = dir / "root.der";
    std::ofstream(root, std::ios::binary)
        .write(reinterpret_cast<const char*>(tv.root.der().data()), std::streamsize(tv.root.der().size()));
    for (const char* folder : {"runtime", "config"}) {
      fs::create_directories(dir / folder);
      fs::permissions(dir / folder, fs::perms::owner_all);
    }
    fs::create_directories(dir / "config" / "Pelorin");
    std::ofstream(dir / "config" / "Pelorin" / "settings.json") << settings.toStyledString();
    environment = {{"DISPLAY", display},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                   {"XDG_CONFIG_HOME", (dir / "config").string()},
                   {"HOME", dir.path().string()},
                   {"PULSE_SERVER", pulse->server()},
                   {"PELORIN_TEST_CAST_ROOT", root.string()},
                   {"PELORIN_LOG_STDERR", "1"},
                   {"PATH", "/usr/bin:/bin"}};
    // The desktop's session, its XWayland for the window; our own folders.
    if (desktop) {
      for (const std::vector<std::string>& entries : {desktop->environment(), desktop->xEnvironment()}) {
        for (const std::string& entry : entries) {
          const auto equals = entry.find('=');
          const std::string name = entry.substr(0, equals);
          if (name != "HOME" && name != "XDG_CONFIG_HOME") environment[name] = entry.substr(equals + 1);
        }
      }
    }
    // The allocator's settings pass through, to compare them.
    for (const char* name : {"DBUS_SYSTEM_BUS_ADDRESS", "GLIBC_TUNABLES", "MALLOC_ARENA_MAX"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    return {};
  }

  void press(const std::string& keys) {
    std::vector<std::string> command{"env", "DISPLAY=" + environment["DISPLAY"]};
    if (environment.contains("XAUTHORITY")) command.push_back("XAUTHORITY=" + environment["XAUTHORITY"]);
    for (const char* word : {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Orvanta$", "windowfocus",
                             "--sync", "key"}) {
      command.emplace_back(word);
    }
    command.push_back(keys);
    testing::runProcess(command);
  }
  bool startCast(int connection) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      press("ctrl+shift+s");
      if (eventually([&] { return receiver->connections() >= connection; }, 2s)) return true;
    }
    return false;
  }
  // Casts a screen that changes every 33 ms for `seconds`: the peak VmRSS and
  // the pictures the TV received meanwhile.
  std::pair<std::int64_t, std::size_t> castPeak(pid_t pid, int seconds) {
    std::optional<testing::XPainter> painter;
    if (x) painter.emplace(x->display());
    if (desktop) noise = desktop->showNoise();
    std::uint32_t shade = 0;
    const std::size_t already = simulator.frames(0).size();
    eventually([&] { return simulator.frames(0).size() >= already + 10; }, 60s);
    const std::size_t from = simulator.frames(0).size();
    std::int64_t peak = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int tick = 0; std::chrono::steady_clock::now() < end; ++tick) {
      // A third of the screen changes, as a video playing would.
      if (painter) painter->fill((tick * 37) % 1280, (tick * 23) % 720, 640, 360, shade += 0x050301);
      peak = std::max(peak, residentKiB(pid));
      std::this_thread::sleep_for(33ms);
    }
    // The program's window takes the keys again.
    noise.reset();
    return {peak, simulator.frames(0).size() - from};
  }
};

void castMemory(benchmark::State& state, bool wayland) {
  int seconds = 15;
  if (const char* text = std::getenv("ORVANTA_BENCH_CAST_SECONDS")) seconds = std::max(1, std::atoi(text));
  for (auto _ : state) {
    Rig rig;
    rig.wayland = wayland;
    if (std::string whyNot = rig.start(); !whyNot.empty()) {
      state.SkipWithError(whyNot.c_str());
      return;
    }
    auto published = rig.avahi->publishService("Salon", "_googlecast._tcp", rig.receiver->port(),
                                                {"fn=Salon", "md=Chromecast", "ca=4101", "id=salon"});
    auto tone = rig.pulse->playTone(0.5);
    // Another build of the program (one that trusts PELORIN_TEST_CAST_ROOT) may be compared.
    const char* other = std::getenv("ORVANTA_BENCH_PROGRAM");
    Copy program(other ? fs::path(other) : fs::path(testing::buildPath("bench/memory/orvanta_bench_roots")), {}, rig.environment,
                 rig.dir / "orvanta.log");
    if (!eventually([&] { return readFile(rig.dir / "orvanta.log").find("main window open") != std::string::npos; },
                    60s)) {
      state.SkipWithError("the program did not open its window");
      return;
    }
    const std::int64_t idle = residentKiB(program.pid());
    if (!rig.startCast(1)) {
      state.SkipWithError("the first cast did not start");
      return;
    }
    const auto [first, framesFirst] = rig.castPeak(program.pid(), seconds);
    printParts("end of the first cast", program.pid());
    rig.press("ctrl+period");
    rig.receiver->waitForDisconnect();
    if (!rig.startCast(2)) {
      state.SkipWithError("the second cast did not start");
      return;
    }
    const auto [second, framesSecond] = rig.castPeak(program.pid(), seconds);
    printParts("end of the second cast", program.pid());
    ::kill(program.pid(), SIGTERM);
    program.waitForExit();

    state.counters["idle_rss_mb"] = static_cast<double>(idle) / 1024.0;
    state.counters["first_cast_peak_rss_mb"] = static_cast<double>(first) / 1024.0;
    state.counters["second_cast_peak_rss_mb"] = static_cast<double>(second) / 1024.0;
    state.counters["first_cast_fps"] = static_cast<double>(framesFirst) / seconds;
    state.counters["second_cast_fps"] = static_cast<double>(framesSecond) / seconds;
  }
}
void CastMemory(benchmark::State& state) { castMemory(state, false); }
void CastMemoryOnWayland(benchmark::State& state) { castMemory(state, true); }
BENCHMARK(CastMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(CastMemoryOnWayland)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace pelorin::bench
