// A whole session through the C interface to the loopback receiver simulator:
// 10 s of synthetic frames at 1080p60 / 20 Mbit/s and 4K30 / 40 Mbit/s, paced
// in real time like an encoder would deliver them. Reports the sender
// thread's CPU time per frame and the delay from pn_sender_frame to the
// arrival of the frame's last packet on loopback (median and 99th percentile).
// Run with ORVANTA_BURST_MBPS set to see the effect of the pacing rate.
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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sender/native/native_sender.h"
#include "sender/native/pn_sender.h"
#include "support/cast_receiver_simulator.h"

namespace {

using pelorin::testing::CastReceiverSimulator;
using Steady = std::chrono::steady_clock;

struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::string offer;
  bool negotiated = false;
  std::atomic<int> failures{0};
  static void Record(void* user, int32_t kind, const char*, const char*, const char* message) {
    auto* self = static_cast<Calls*>(user);
    std::lock_guard lock(self->mutex);
    if (kind == 0) self->offer = message;
    if (kind == 1) self->negotiated = true;
    if (kind == 3 || kind == 5 || kind == 6) ++self->failures;
    self->changed.notify_all();
  }
};

// The thread the session named "pelo.sender", found among this process's
// threads; its CPU clock.
clockid_t SenderThreadClock() {
  DIR* tasks = opendir("/proc/self/task");
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "pelo.sender") {
      const pid_t tid = std::stoi(entry->d_name);
      // The kernel's encoding of a per-thread scheduler clock.
      clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    }
  }
  if (tasks) closedir(tasks);
  return clock;
}

std::int64_t CpuNanoseconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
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

  for (auto _ : state) {
    CastReceiverSimulator receiver;
    std::vector<Steady::time_point> sent_at(frames);
    std::vector<std::atomic<std::int64_t>> last_packet_ns(frames);
    for (auto& t : last_packet_ns) t = 0;
    receiver.dropFirstArrival([&](const CastReceiverSimulator::PacketInfo& packet) {
      if (packet.streamIndex == 0 && packet.packetId == packet.maxPacketId && packet.frameId < sent_at.size()) {
        last_packet_ns[packet.frameId] = Steady::now().time_since_epoch().count();
      }
      return false;
    });
    Calls calls;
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
    const clockid_t sender_clock = SenderThreadClock();

    // Synthetic encoder output: a key frame every 2 s four times the size of
    // a delta frame, the average at the bit rate.
    const std::size_t average = static_cast<std::size_t>(bit_rate / 8 / fps);
    const std::size_t delta = average * 2 * fps / (2 * fps + 3);
    std::vector<std::uint8_t> key_bytes(delta * 4), delta_bytes(delta);
    for (std::size_t i = 0; i < key_bytes.size(); ++i) key_bytes[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < delta_bytes.size(); ++i) delta_bytes[i] = static_cast<std::uint8_t>(i * 13);
    std::vector<std::uint8_t> audio(160, 0x5A);

    const std::int64_t cpu_start = CpuNanoseconds(sender_clock);
    const Steady::time_point start = Steady::now();
    const std::int64_t pts_start = pelo::HostClockNow();
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    int next_audio = 0;
    for (int i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(start + i * interval);
      const bool key = i % (2 * fps) == 0;
      const auto& bytes = key ? key_bytes : delta_bytes;
      sent_at[i] = Steady::now();
      pn_sender_frame(session, bytes.data(), bytes.size(), pts_start + i * 1'000'000LL / fps, key);
      const std::int64_t until = (i + 1) * 1'000'000LL / fps;
      for (; next_audio * 20'000LL < until; ++next_audio) {
        pn_sender_audio(session, audio.data(), audio.size(), pts_start + next_audio * 20'000LL);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::int64_t cpu_ns = CpuNanoseconds(sender_clock) - cpu_start;
    pn_sender_destroy(session);

    // Frame ids count the frames the sender accepted; the RTP timestamp
    // tells which offered frame each one was.
    std::vector<double> delays_ms;
    for (const auto& frame : receiver.frames(0)) {
      if (frame.frameId >= last_packet_ns.size()) continue;
      const std::int64_t arrived = last_packet_ns[frame.frameId];
      const auto index = static_cast<std::size_t>(std::llround(frame.rtpTimestamp * double(fps) / 90000.0));
      if (arrived == 0 || index >= sent_at.size()) continue;
      delays_ms.push_back((arrived - sent_at[index].time_since_epoch().count()) / 1e6);
    }
    state.counters["sender_cpu_us_per_frame"] = cpu_ns / 1e3 / frames;
    state.counters["delay_median_ms"] = Percentile(delays_ms, 0.5);
    state.counters["delay_p99_ms"] = Percentile(delays_ms, 0.99);
    state.counters["frames_delivered"] = static_cast<double>(delays_ms.size());
    state.counters["frames_offered"] = frames;
    state.counters["failures"] = calls.failures.load();
  }
}

BENCHMARK(BM_Session)
    ->Args({1920, 1080, 60, 20'000'000})
    ->Args({3840, 2160, 30, 40'000'000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
