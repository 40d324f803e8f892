// A flood of DNS-SD names through a private avahi-daemon (its own network
// namespace and system bus): speaker names announced at up to 2,000 a second
// (2,000 names by default; `--benchmark_filter` with /10000 for the long
// run), with one TV among them halfway through. The daemon answers every
// query by walking all its records, so it takes local names more slowly as
// they pile up: the rate reached is printed. Measured: the longest
// stall of the main loop (a 10 ms tick), how long after the flood's last name
// the TV is listed, the stall while the flood is withdrawn, and the growth of
// the resident memory; beside them the worst stall of the idle loop (a busy
// machine delays the tick by itself). The bound: no stall above 100 ms.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/thread-watch.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/poll_main_queue.h"
#include "cast/cast_discovery.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"
#include "support/avahi_daemon.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPerSecond = 2000;
// A group holds a few services (the daemon allows 32 records in one) and a
// client a bounded number of groups; few groups per client keep the daemon's
// own bookkeeping light.
constexpr int kNamesPerGroup = 8;
constexpr int kGroupsPerClient = 100;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Publishes the flood from a thread of its own, paced to at most kPerSecond
// (each call waits on the daemon, which may take them slower); the TV halfway.
class Flood {
 public:
  Flood() : poll_(avahi_threaded_poll_new()) { avahi_threaded_poll_start(poll_); }
  ~Flood() {
    if (thread_.joinable()) thread_.join();
    withdraw();
    avahi_threaded_poll_stop(poll_);
    avahi_threaded_poll_free(poll_);
  }

  void start(int names, std::function<void()> halfway) {
    thread_ = std::thread([this, names, halfway = std::move(halfway)] {
      const auto begin = Clock::now();
      for (int i = 0; i < names; ++i) {
        if (i == names / 2) halfway();
        std::this_thread::sleep_until(begin + std::chrono::microseconds(i * 1'000'000LL / kPerSecond));
        publish(i, i == names - 1);
        if (i % 1000 == 999) {
          std::fprintf(stderr, "flood: %d names in %.1f s\n", i + 1,
                       std::chrono::duration<double>(Clock::now() - begin).count());
        }
      }
      seconds_ = std::chrono::duration<double>(Clock::now() - begin).count();
      done_ = true;
    });
  }
  bool done() const { return done_; }
  int published() const { return published_; }
  double seconds() const { return seconds_; }
  Clock::time_point finished() {
    thread_.join();
    return Clock::now();
  }
  void withdraw() {
    avahi_threaded_poll_lock(poll_);
    for (AvahiClient* client : clients_) avahi_client_free(client);
    clients_.clear();
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  void publish(int i, bool last) {
    avahi_threaded_poll_lock(poll_);
    if (i % (kGroupsPerClient * kNamesPerGroup) == 0) {
      int error = 0;
      if (AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), nullptr,
                                                 nullptr, &error)) {
        clients_.push_back(client);
      }
    }
    if (i % kNamesPerGroup == 0) group_ = clients_.empty() ? nullptr : avahi_entry_group_new(clients_.back(), nullptr, nullptr);
    const std::string name = "Enceinte " + std::to_string(10000 + i);
    const std::string friendly = "fn=" + name;
    if (group_ && avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                name.c_str(), "_googlecast._tcp", nullptr, nullptr, 8009,
                                                friendly.c_str(), "ca=4", nullptr) == 0) {
      ++pending_;
    }
    if (group_ && (i % kNamesPerGroup == kNamesPerGroup - 1 || last)) {
      if (avahi_entry_group_commit(group_) == 0) published_ += pending_;
      pending_ = 0;
    }
    avahi_threaded_poll_unlock(poll_);
  }

  AvahiThreadedPoll* poll_;
  std::vector<AvahiClient*> clients_;
  AvahiEntryGroup* group_ = nullptr;
  int pending_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<int> published_{0};
  std::atomic<double> seconds_{0};
};

// The longest gap between ticks of the main loop, past the tick itself.
class StallMeter {
 public:
  StallMeter(base::MainQueue& queue) : queue_(queue) {
    last_ = Clock::now();
    timer_ = queue_.repeating(kTick, [this] {
      const auto now = Clock::now();
      if (now - last_ - kTick > worst_) {
        worst_ = now - last_ - kTick;
        worstAt_ = now;
      }
      last_ = now;
    });
  }
  ~StallMeter() { queue_.cancel(timer_); }
  double worstMs() const { return std::chrono::duration<double, std::milli>(worst_).count(); }
  Clock::time_point worstAt() const { return worstAt_; }
  void reset() {
    worst_ = {};
    last_ = Clock::now();
  }

 private:
  static constexpr auto kTick = 10ms;
  base::MainQueue& queue_;
  base::MainQueue::TimerId timer_;
  Clock::time_point last_;
  Clock::duration worst_{};
  Clock::time_point worstAt_{};
};

void BM_FloodOfNames(benchmark::State& state) {
  std::string whyNot;
  auto daemon = testing::AvahiDaemon::start(whyNot);
  if (!daemon) {
    state.SkipWithError(whyNot.c_str());
    return;
  }
  for (auto _ : state) {
    base::PollMainQueue queue;
    CastDiscoveryOptions options;
    options.thisMac = [] { return ThisMac{"Ordinateur de test", {"192.0.2.250"}}; };
    options.castToThisComputer = true;  // the namespace has loopback only
    options.queue = &queue;
    CastDiscovery discovery({}, dnssd::avahiBrowserFactory(queue), {}, std::move(options));
    auto listed = [&] {
      const auto& devices = discovery.devices();
      return std::any_of(devices.begin(), devices.end(), [](const CastDevice& d) { return d.id == "TV Salon"; });
    };
    discovery.start();
    const long memoryBefore = residentKiB();
    long memoryPeak = memoryBefore;
    StallMeter stalls(queue);
    // The same loop with nothing announced: what the machine itself costs.
    queue.runUntil([] { return false; }, 3s);
    const double idleStallMs = stalls.worstMs();
    stalls.reset();
    std::unique_ptr<testing::BackgroundProcess> tv;
    Flood flood;
    // Started from the flood's thread; the main loop is not involved.
    const auto floodStart = Clock::now();
    std::atomic<double> tvAt{0};
    flood.start(int(state.range(0)), [&] {
      tvAt = std::chrono::duration<double>(Clock::now() - floodStart).count();
      tv = daemon->publishService("TV Salon", "_googlecast._tcp", 8009, {"fn=Salon", "ca=4101"}); });
    const auto sampler = queue.repeating(100ms, [&] { memoryPeak = std::max(memoryPeak, residentKiB()); });
    queue.runUntil([&] { return flood.done(); }, 600s);
    const auto floodEnd = flood.finished();
    const bool tvListed = queue.runUntil(listed, 300s);
    const double listedAfterMs = std::chrono::duration<double, std::milli>(Clock::now() - floodEnd).count();
    const double floodStallMs = stalls.worstMs();
    const double worstAt = std::chrono::duration<double>(stalls.worstAt() - floodStart).count();

    stalls.reset();
    flood.withdraw();
    queue.runUntil([] { return false; }, 5s);
    const double withdrawStallMs = stalls.worstMs();
    queue.cancel(sampler);

    if (!tvListed) state.SkipWithError("the TV was not listed after the flood");
    state.counters["names"] = flood.published();
    state.counters["names_per_s"] = flood.published() / flood.seconds();
    state.counters["stall_ms"] = floodStallMs;
    state.counters["idle_stall_ms"] = idleStallMs;
    state.counters["tv_listed_after_ms"] = listedAfterMs;
    state.counters["withdraw_stall_ms"] = withdrawStallMs;
    state.counters["rss_growth_kib"] = double(memoryPeak - memoryBefore);
    std::printf("flood: worst stall %.2f s into the flood, the TV announced at %.2f s\n", worstAt, tvAt.load());
    std::printf("flood: worst stall with nothing announced %.1f ms\n", idleStallMs);
    std::printf("flood: %d names at %.0f/s, worst stall %.1f ms (bound 100), TV listed %.0f ms after the flood, "
                "worst stall while withdrawn %.1f ms, resident memory +%ld KiB\n",
                flood.published(), flood.published() / flood.seconds(), floodStallMs, listedAfterMs, withdrawStallMs, memoryPeak - memoryBefore);
  }
}

}  // namespace
}  // namespace pelorin

BENCHMARK(pelorin::BM_FloodOfNames)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
