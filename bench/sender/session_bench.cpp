// A whole session through the C interface to the loopback receiver simulator:
// 10 s of synthetic frames at 1080p60 / 20 Mbit/s and 4K30 / 40 Mbit/s, paced
// in real time like an encoder would deliver them. Reports, as median and
// 99th percentile:
// - the sender thread's CPU time per frame interval (everything the thread
//   did between two pn_sender_frame calls: video, audio, feedback, timers);
// - the delay from the pn_sender_frame call to the moment the frame's last
//   RTP packet left the sender's socket (its first transmission).
// Each runs with segmented sends (UDP segmentation offload, where the kernel
// offers it) and with plain ones (segmented=0). Run with
// ORVANTA_BURST_MBPS=200 to see what the sender itself costs, apart from the
// pacing rate.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sender/native/linux_udp_socket.h"
#include "sender/native/native_sender.h"
#include "sender/native/pn_sender.h"
#include "support/cast_receiver_simulator.h"

namespace {

using pelorin::testing::CastReceiverSimulator;
using Steady = std::chrono::steady_clock;

constexpr std::uint8_t kVideoPayloadType = 96;

struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::string offer;
  bool negotiated = false;
  std::atomic<int> failures{0};
  std::atomic<bool> key_wanted{false};
  std::atomic<int> key_requests{0};
  static void Record(void* user, int32_t kind, const char*, const char*, const char* message) {
    auto* self = static_cast<Calls*>(user);
    if (kind == 2) {
      self->key_wanted = true;
      ++self->key_requests;
      return;
    }
    std::lock_guard lock(self->mutex);
    if (kind == 0) self->offer = message;
    if (kind == 1) self->negotiated = true;
    if (kind == 3 || kind == 5 || kind == 6) ++self->failures;
    self->changed.notify_all();
  }
};

// Notes when the last packet of each video frame first leaves the socket.
// Runs on the sender thread; read once the session is destroyed.
class LastPacketClock final : public pelo::LinuxUdpSocket::TrafficObserver {
 public:
  LastPacketClock(int fps, int frames) : fps_(fps), left_ns_(frames, 0) {}

  void OnDatagramSent(std::span<const std::uint8_t> d) override {
    // RTP version 2, the video payload type, the marker of a frame's last
    // packet; the RTP timestamp tells which offered frame it carries.
    if (d.size() < 19 || (d[0] >> 6) != 2 || (d[1] & 0x7F) != kVideoPayloadType || !(d[1] & 0x80)) return;
    const std::uint32_t rtp = std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7];
    const auto index = static_cast<std::size_t>(std::llround(rtp * double(fps_) / 90000.0));
    if (index < left_ns_.size() && left_ns_[index] == 0) {
      left_ns_[index] = Steady::now().time_since_epoch().count();
    }
  }

  std::int64_t left_ns(std::size_t index) const { return left_ns_[index]; }

 private:
  const int fps_;
  std::vector<std::int64_t> left_ns_;
};

// This process's threads named "pelo.sender". A session's thread can stay
// listed a moment after it was joined.
std::set<pid_t> SenderThreads() {
  DIR* tasks = opendir("/proc/self/task");
  std::set<pid_t> found;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "pelo.sender") found.insert(std::stoi(entry->d_name));
  }
  if (tasks) closedir(tasks);
  return found;
}

// The one sender thread that is in `now` and not in `before`; 0 unless
// there is exactly one.
pid_t NewThread(const std::set<pid_t>& before, const std::set<pid_t>& now) {
  pid_t found = 0;
  for (pid_t tid : now) {
    if (before.contains(tid)) continue;
    if (found != 0) return 0;
    found = tid;
  }
  return found;
}

// The kernel's encoding of a per-thread scheduler CPU clock.
clockid_t ThreadCpuClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

std::int64_t CpuNanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Times the thread gave up the processor to wait (each wait is a wake-up).
long VoluntarySwitches(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return 0;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

void BM_Session(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int fps = static_cast<int>(state.range(2));
  const int bit_rate = static_cast<int>(state.range(3));
  const int frames = fps * 10;
  const bool segmented = state.range(4) != 0;
  pelo::LinuxUdpSocket::SetSegmentationAllowed(segmented);

  for (auto _ : state) {
    CastReceiverSimulator receiver;
    LastPacketClock last_packet(fps, frames);
    pelo::LinuxUdpSocket::SetTrafficObserver(&last_packet);
    std::vector<std::int64_t> called_ns(frames), cpu_ns(frames + 1);

    Calls calls;
    const std::set<pid_t> earlier_senders = SenderThreads();
    pn_sender* session = pn_sender_create_session("127.0.0.1", "sender-0", "web-5", width, height, fps, bit_rate,
                                                  200, 1, 1, 0, &calls, &Calls::Record);
    {
      std::unique_lock lock(calls.mutex);
      calls.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !calls.offer.empty(); });
    }
    const std::string answer = receiver.answerOffer(calls.offer);
    pn_sender_message(session, "web-5", "urn:x-cast:com.google.cast.webrtc", answer.c_str());
    {
      std::unique_lock lock(calls.mutex);
      calls.changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.negotiated; });
    }
    pid_t sender_tid = 0;
    for (int look = 0; look < 100 && sender_tid == 0; ++look) {
      sender_tid = NewThread(earlier_senders, SenderThreads());
      if (sender_tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (sender_tid == 0 || !calls.negotiated) {
      pn_sender_destroy(session);
      pelo::LinuxUdpSocket::SetTrafficObserver(nullptr);
      state.SkipWithError(calls.negotiated ? "not one new sender thread" : "no negotiated session");
      return;
    }
    const clockid_t sender_clock = ThreadCpuClock(sender_tid);

    // Synthetic encoder output: a key frame every 2 s, and when the sender
    // asks for one, four times the size of a delta frame; the average at the
    // bit rate.
    const std::size_t average = static_cast<std::size_t>(bit_rate / 8 / fps);
    const std::size_t delta = average * 2 * fps / (2 * fps + 3);
    std::vector<std::uint8_t> key_bytes(delta * 4), delta_bytes(delta);
    for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < delta_bytes.size(); ++i) delta_bytes[i] = static_cast<std::uint8_t>(i * 13);
    std::vector<std::uint8_t> audio(160, 0x5A);

    const long switches_start = VoluntarySwitches(sender_tid);
    const Steady::time_point start = Steady::now();
    const std::int64_t pts_start = pelo::HostClockNow();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    int next_audio = 0;
    for (int i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(start + i * interval);
      const bool key = calls.key_wanted.exchange(false) || i % (2 * fps) == 0;
      const auto& bytes = key ? key_bytes : delta_bytes;
      cpu_ns[i] = CpuNanoseconds(sender_clock);
      called_ns[i] = Steady::now().time_since_epoch().count();
      pn_sender_frame(session, bytes.data(), bytes.size(), pts_start + i * 1'000'000LL / fps, key);
      const std::int64_t until = (i + 1) * 1'000'000LL / fps;
      for (; next_audio * 20'000LL < until; ++next_audio) {
        pn_sender_audio(session, audio.data(), audio.size(), pts_start + next_audio * 20'000LL);
      }
    }
    std::this_thread::sleep_until(start + frames * interval);
    cpu_ns[frames] = CpuNanoseconds(sender_clock);
    const long switches = VoluntarySwitches(sender_tid) - switches_start;
    // What the last frames still had to send goes out before the session ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pn_sender_destroy(session);
    pelo::LinuxUdpSocket::SetTrafficObserver(nullptr);

    std::vector<double> delays_ms, cpu_us;
    for (int i = 0; i < frames; ++i) {
      cpu_us.push_back((cpu_ns[i + 1] - cpu_ns[i]) / 1e3);
      if (const std::int64_t left = last_packet.left_ns(i)) delays_ms.push_back((left - called_ns[i]) / 1e6);
    }
    state.counters["cpu_us_mean"] = (cpu_ns[frames] - cpu_ns[0]) / 1e3 / frames;
    state.counters["cpu_us_median"] = Percentile(cpu_us, 0.5);
    state.counters["cpu_us_p99"] = Percentile(cpu_us, 0.99);
    state.counters["delay_ms_median"] = Percentile(delays_ms, 0.5);
    state.counters["delay_ms_p99"] = Percentile(delays_ms, 0.99);
    state.counters["wakeups_per_frame"] = static_cast<double>(switches) / frames;
    state.counters["frames_offered"] = frames;
    state.counters["frames_sent"] = static_cast<double>(delays_ms.size());
    state.counters["frames_received"] = static_cast<double>(receiver.frames(0).size());
    state.counters["failures"] = calls.failures.load();
    // Beyond the one that starts the stream: frames lost on the way.
    state.counters["key_requests"] = std::max(0, calls.key_requests.load() - 1);
  }
  pelo::LinuxUdpSocket::SetSegmentationAllowed(true);
}

BENCHMARK(BM_Session)
    ->Args({1920, 1080, 60, 20'000'000, 1})
    ->Args({1920, 1080, 60, 20'000'000, 0})
    ->Args({3840, 2160, 30, 40'000'000, 1})
    ->Args({3840, 2160, 30, 40'000'000, 0})
    ->ArgNames({"width", "height", "fps", "bit_rate", "segmented"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
