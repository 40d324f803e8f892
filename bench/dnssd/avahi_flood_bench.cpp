// A flood of DNS-SD names from a host on the private Avahi daemon's link:
// raw mDNS answers (the records of ten names a packet) sent from a second
// network namespace joined to the daemon's by a veth pair, audio-only
// speaker names at 2,000 a second (10,000, and 2,000 for a short run), with
// one TV among them halfway through (announced, then answering the daemon's
// questions as a TV does), then the goodbyes of every name at the same rate.
// The daemon keeps at most `cache-entries-max` records per interface (three
// a name here): two runs give it room for the whole flood, one keeps its
// default (4096), where it drops the later names, the TV among them. It also
// drops what arrives faster than it can take (its UDP counters are printed).
//
// Measured: the longest stall of the main loop (a 10 ms timer's largest
// lateness; of that gap, the time the main thread ran and the time it waited
// for a processor; apart, the loop's longest run of work between two ticks)
// from the flood's start until every name the daemon kept is resolved or
// given up, and while the goodbyes are handled; when the TV reached this
// process and how long after the flood's end it is listed; this process's
// resident memory before, at its peak and after the goodbyes, and the
// daemon's; beside them the stall of the idle loop (a busy machine delays
// the timer by itself). The bound: no stall above 100 ms.
//
// Needs root (network namespaces, a veth pair, a private system bus); it
// says so and skips otherwise. Each case is best run in a process of its
// own (--benchmark_filter), so that memory figures start afresh.
#include <arpa/inet.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/poll_main_queue.h"
#include "cast/cast_discovery.h"
#include "dnssd/counting_browser.h"
#include "dnssd/mdns_answers.h"
#include "dnssd/mdns_link.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"
#include "support/avahi_daemon.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPerSecond = 2000;
constexpr int kNamesPerPacket = 10;
constexpr const char* kType = "_googlecast._tcp.local";

long residentKiB(const std::string& process) {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The daemon's processor time, in seconds.
double processorSeconds(const std::string& process) {
  std::ifstream stat("/proc/" + process + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());  // user and system time
  }
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// UDP counters of the process's network namespace: datagrams received, and
// those dropped for a full receive buffer.
std::pair<long, long> udpReceived(const std::string& process) {
  std::ifstream snmp("/proc/" + process + "/net/snmp");
  std::string names, values, line;
  while (std::getline(snmp, line)) {
    if (line.rfind("Udp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
    } else {
      values = line;
      break;
    }
  }
  std::istringstream n(names), v(values);
  std::string name, value;
  long received = 0, dropped = 0;
  while (n >> name && v >> value) {
    if (name == "InDatagrams") received = std::atol(value.c_str());
    if (name == "RcvbufErrors") dropped = std::atol(value.c_str());
  }
  return {received, dropped};
}

std::uint32_t ipv4(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

std::vector<std::uint8_t> tvAnswers() {
  return bench::mdnsAnswers(kType, {{"TV Salon", "tv-salon.local", 8009, {"fn=Salon", "ca=4101"}}},
                            {{"tv-salon.local", ipv4("10.69.0.3")}});
}

std::string speaker(int i) { return "Enceinte " + std::to_string(10000 + i); }

// Sends `names` names' packets from a thread of its own, kNamesPerPacket a
// packet, paced to kPerSecond names a second.
class PacedSender {
 public:
  using Packet = std::function<std::vector<std::uint8_t>(int first, int count)>;

  PacedSender(bench::MdnsLink& link, int names, Packet packet, std::function<void(int first)> before = {})
      : thread_([this, &link, names, packet = std::move(packet), before = std::move(before)] {
          const auto begin = Clock::now();
          for (int first = 0; first < names; first += kNamesPerPacket) {
            std::this_thread::sleep_until(begin + std::chrono::microseconds(first * 1'000'000LL / kPerSecond));
            if (before) before(first);
            const int count = std::min(kNamesPerPacket, names - first);
            if (link.send(packet(first, count))) sent_ += count;
          }
          seconds_ = std::chrono::duration<double>(Clock::now() - begin).count();
          done_ = true;
        }) {}
  ~PacedSender() { thread_.join(); }

  bool done() const { return done_; }
  int sent() const { return sent_; }
  double rate() const { return sent_ / seconds_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<int> sent_{0};
  std::atomic<double> seconds_{0};
  std::thread thread_;
};

// The longest lateness of a timer on the main loop, and how that gap split
// between the main thread running and it waiting for a processor (the rest
// it slept: waiting on a lock or the system).
class StallMeter {
 public:
  StallMeter(base::MainQueue& queue) : queue_(queue) {
    reset();
    timer_ = queue_.repeating(kTick, [this] {
      const auto now = Clock::now();
      const Times times = threadTimes();
      if (now - last_ - kTick > worst_) {
        worst_ = now - last_ - kTick;
        worstTimes_ = {times.running - lastTimes_.running, times.waiting - lastTimes_.waiting};
      }
      longestRunning_ = std::max(longestRunning_, times.running - lastTimes_.running);
      last_ = now;
      lastTimes_ = times;
    });
  }
  ~StallMeter() { queue_.cancel(timer_); }
  double worstMs() const { return std::chrono::duration<double, std::milli>(worst_).count(); }
  double worstRunningMs() const { return worstTimes_.running / 1e6; }
  double worstWaitingMs() const { return worstTimes_.waiting / 1e6; }
  // The longest the loop's own work ran between two ticks, whatever the gap.
  double longestRunningMs() const { return longestRunning_ / 1e6; }
  void reset() {
    worst_ = {};
    worstTimes_ = {};
    longestRunning_ = 0;
    last_ = Clock::now();
    lastTimes_ = threadTimes();
  }

 private:
  struct Times {
    double running = 0, waiting = 0;  // nanoseconds
  };
  // The scheduler's count for this thread: time on a processor, time
  // runnable but waiting for one.
  static Times threadTimes() {
    std::ifstream schedstat("/proc/thread-self/schedstat");
    Times times;
    schedstat >> times.running >> times.waiting;
    return times;
  }

  static constexpr auto kTick = 10ms;
  base::MainQueue& queue_;
  base::MainQueue::TimerId timer_;
  Clock::time_point last_;
  Times lastTimes_;
  Clock::duration worst_{};
  Times worstTimes_;
  double longestRunning_ = 0;
};

// Resident memory of this process and of the daemon, with their peaks.
struct MemoryMeter {
  std::string daemon;
  long self = residentKiB("self"), selfPeak = self;
  long ofDaemon = residentKiB(daemon), daemonPeak = ofDaemon;
  void sample() {
    selfPeak = std::max(selfPeak, residentKiB("self"));
    daemonPeak = std::max(daemonPeak, residentKiB(daemon));
  }
};

void BM_FloodOfNames(benchmark::State& state) {
  const int names = int(state.range(0));
  const int cacheEntries = int(state.range(1));
  std::string whyNot;
  auto daemon = testing::AvahiDaemon::start(whyNot, cacheEntries);
  std::unique_ptr<bench::MdnsLink> link;
  if (daemon) link = bench::MdnsLink::open(daemon->networkNamespace(), whyNot);
  if (!link) {
    whyNot = "this benchmark needs root (network namespaces, a veth pair, a private system bus): " + whyNot;
    state.SkipWithError(whyNot.c_str());
    return;
  }
  for (auto _ : state) {
    base::PollMainQueue queue;
    bench::BrowseCounts counts;
    CastDiscoveryOptions options;
    options.thisMac = [] { return ThisMac{"Ordinateur de test", {"192.0.2.250"}}; };
    options.queue = &queue;
    CastDiscovery discovery({}, bench::countingBrowsers(dnssd::avahiBrowserFactory(queue), counts), {},
                            std::move(options));
    auto listed = [&] {
      const auto& devices = discovery.devices();
      return std::any_of(devices.begin(), devices.end(), [](const CastDevice& d) { return d.id == "TV Salon"; });
    };
    Clock::time_point tvFound{};
    counts.onFound = [&](const std::string& name) {
      if (name == "TV Salon") tvFound = Clock::now();
    };
    discovery.start();
    // The daemon asks for the type on the link once it browses there.
    if (!link->awaitFromDaemon("_googlecast", 30s)) {
      state.SkipWithError("the daemon never asked for Cast devices on the link");
      return;
    }
    StallMeter stalls(queue);
    queue.runUntil([] { return false; }, 3s);
    const double idleStallMs = stalls.worstMs();

    const std::string daemonPid = std::to_string(daemon->pid());
    MemoryMeter memory{daemonPid};
    const auto sampler = queue.repeating(100ms, [&] { memory.sample(); });
    const double daemonCpuBefore = processorSeconds(daemonPid);
    const auto udpBefore = udpReceived(daemonPid);
    stalls.reset();
    const auto floodStart = Clock::now();
    std::atomic<double> tvAt{0};
    auto flood = std::make_unique<PacedSender>(
        *link, names,
        [](int first, int count) {
          std::vector<bench::MdnsInstance> instances;
          for (int i = first; i < first + count; ++i) {
            instances.push_back({speaker(i), "flood.local", 8009, {"fn=" + speaker(i), "ca=4"}});
          }
          return bench::mdnsAnswers(kType, instances, {{"flood.local", ipv4(bench::MdnsLink::kHostAddress)}});
        },
        [&](int first) {
          if (first != (names / 2) / kNamesPerPacket * kNamesPerPacket) return;
          tvAt = std::chrono::duration<double>(Clock::now() - floodStart).count();
          // From now on it answers as a TV does: to the daemon's questions.
          link->answerQueries("_googlecast", tvAnswers());
          link->send(tvAnswers());
        });
    queue.runUntil([&] { return flood->done(); }, 600s);
    const auto floodEnd = Clock::now();
    const double daemonCpu = processorSeconds(daemonPid) - daemonCpuBefore;
    const int sent = flood->sent();
    const double rate = flood->rate();
    flood.reset();
    // Until every name the daemon kept is resolved or given up, and the TV
    // is listed (or a minute has passed: the daemon may have dropped it).
    std::optional<Clock::time_point> listedAt, settledAt;
    queue.runUntil([&] {
      const auto now = Clock::now();
      if (!listedAt && listed()) listedAt = now;
      if (!settledAt && counts.found > 0 && int(counts.answered.size()) >= counts.found) settledAt = now;
      return settledAt && (listedAt || now - floodEnd > 60s);
    }, 600s);
    const bool tvListed = listedAt.has_value();
    const bool settled = settledAt.has_value();
    const double listedAfterMs =
        std::chrono::duration<double, std::milli>(listedAt.value_or(Clock::now()) - floodEnd).count();
    const double settledAfterS =
        std::chrono::duration<double>(settledAt.value_or(Clock::now()) - floodEnd).count();
    const double floodStallMs = stalls.worstMs();
    const double floodStallRunningMs = stalls.worstRunningMs();
    const double floodStallWaitingMs = stalls.worstWaitingMs();
    const double floodLongestRunningMs = stalls.longestRunningMs();
    const int kept = counts.found;
    const auto udpAfter = udpReceived(daemonPid);
    memory.sample();
    const long selfPeak = memory.selfPeak, daemonPeak = memory.daemonPeak;

    stalls.reset();
    PacedSender goodbyes(*link, names, [](int first, int count) {
      std::vector<std::string> gone;
      for (int i = first; i < first + count; ++i) gone.push_back(speaker(i));
      return bench::mdnsGoodbyes(kType, gone);
    });
    // The TV stays.
    const bool withdrawn = queue.runUntil([&] { return goodbyes.done() && counts.removed >= kept - 1; }, 60s);
    const double withdrawStallMs = stalls.worstMs();
    const double withdrawStallRunningMs = stalls.worstRunningMs();
    const double withdrawStallWaitingMs = stalls.worstWaitingMs();
    const double withdrawLongestRunningMs = stalls.longestRunningMs();
    queue.cancel(sampler);
    const long selfAfter = residentKiB("self");

    state.counters["names"] = sent;
    state.counters["names_per_s"] = rate;
    state.counters["kept"] = kept;
    state.counters["stall_ms"] = floodStallMs;
    state.counters["longest_work_ms"] = floodLongestRunningMs;
    state.counters["idle_stall_ms"] = idleStallMs;
    state.counters["withdraw_stall_ms"] = withdrawStallMs;
    state.counters["tv_listed"] = tvListed;
    state.counters["rss_growth_kib"] = double(selfPeak - memory.self);
    std::printf("flood: %d names sent at %.0f/s (daemon cache-entries-max %s), %d kept by the daemon\n", sent, rate,
                cacheEntries ? std::to_string(cacheEntries).c_str() : "default", kept);
    std::printf("flood: the daemon took %ld datagrams of the flood, dropped %ld for a full receive buffer, used %.1f s "
                "of processor during the flood\n",
                udpAfter.first - udpBefore.first, udpAfter.second - udpBefore.second, daemonCpu);
    std::printf("flood: worst stall %.1f ms: %.1f ms running, %.1f ms waiting for a processor (bound 100; idle "
                "%.1f ms); the loop's longest run of work %.1f ms; %s %.1f s after the flood\n",
                floodStallMs, floodStallRunningMs, floodStallWaitingMs, idleStallMs, floodLongestRunningMs,
                settled ? "every kept name answered" : "names still unanswered", settledAfterS);
    if (tvListed) {
      std::printf("flood: the TV, announced %.2f s into the flood, reached this process %.2f s into it and was "
                  "listed %.0f ms after its end\n",
                  tvAt.load(), std::chrono::duration<double>(tvFound - floodStart).count(), listedAfterMs);
    } else if (tvFound == Clock::time_point{}) {
      std::printf("flood: the TV, announced %.2f s into the flood, never reached this process (the daemon did not "
                  "keep it)\n",
                  tvAt.load());
    } else {
      std::printf("flood: the TV, announced %.2f s into the flood, reached this process %.2f s into it but was not "
                  "listed\n",
                  tvAt.load(), std::chrono::duration<double>(tvFound - floodStart).count());
    }
    std::printf("flood: goodbyes %s (%d of %d names removed), worst stall meanwhile %.1f ms: %.1f ms running, "
                "%.1f ms waiting for a processor; the loop's longest run of work %.1f ms\n",
                withdrawn ? "handled" : "not all handled", counts.removed, kept, withdrawStallMs,
                withdrawStallRunningMs, withdrawStallWaitingMs, withdrawLongestRunningMs);
    std::printf("flood: resident memory %ld KiB before, %ld KiB at its peak, %ld KiB after the goodbyes; "
                "the daemon's %ld KiB before, %ld KiB at its peak\n",
                memory.self, selfPeak, selfAfter, memory.ofDaemon, daemonPeak);
  }
}

}  // namespace
}  // namespace pelorin

// Arguments: names, the daemon's cache-entries-max (0: its default, 4096).
BENCHMARK(pelorin::BM_FloodOfNames)
    ->Args({2000, 8192})
    ->Args({10000, 40000})
    ->Args({10000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
