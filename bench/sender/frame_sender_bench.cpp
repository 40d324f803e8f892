// Cost of one frame through the frame sender: enqueue, encryption,
// packetisation and the paced send of every packet to a loopback UDP socket,
// with segmented sends (UDP segmentation offload, where the kernel offers
// it) and with plain ones. On loopback the kernel delivers each datagram to
// the receiving socket on the sending thread, and is billed to it. Set
// ORVANTA_BENCH_SINK=ADDRESS:PORT to send there instead, through a device
// with no receiving socket behind it; as root, in a network namespace of its
// own (unshare -n):
//   ip link add v0 type veth peer name v1; ip link set v0 up; ip link set v1 up
//   ip addr add 10.64.0.1/24 dev v0
//   ip neigh add 10.64.0.2 lladdr $(cat /sys/class/net/v1/address) dev v0 nud permanent
//   ORVANTA_BENCH_SINK=10.64.0.2:9 frame_sender_bench
// and `ip link set dev v0 gso_max_segs 1` for a device that cannot segment
// (the kernel then cuts segmented sends in software, as for most Wi-Fi).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sender/native/linux_udp_socket.h"
#include "sender/native/sender_impl.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "sender/native/streaming/testing/fake_task_runner.h"

namespace pelo::streaming::cast {
namespace {

using namespace std::chrono_literals;

// A loopback socket that takes our packets and throws them away.
class Sink {
 public:
  Sink() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Sink() { close(fd_); }
  std::uint16_t port() const { return port_; }
  std::size_t Drain() {
    std::size_t count = 0;
    char buffer[2048];
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++count;
    return count;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The same path without the kernel: what the sender itself costs.
class CountingEnvironment : public Environment {
 public:
  explicit CountingEnvironment(TaskRunner& runner) : Environment(&FakeClock::now, runner, NoSocket{}) {}
  void SendPacket(std::span<const std::uint8_t> packet) override {
    ++packets;
    benchmark::DoNotOptimize(packet.data());
  }
  std::size_t packets = 0;
};

void RunFrames(benchmark::State& state, FakeTaskRunner& runner, Environment& environment,
               const std::function<std::size_t()>& take_packets);

// ORVANTA_BENCH_SINK as an IPv4 endpoint, if set.
std::optional<IPEndpoint> SinkFromEnvironment() {
  const char* text = std::getenv("ORVANTA_BENCH_SINK");
  if (!text) return std::nullopt;
  const std::string value(text);
  const std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto address = IPAddress::Parse(value.substr(0, colon));
  const int port = std::atoi(value.c_str() + colon + 1);
  if (address.is_error() || !address.value().IsV4() || port <= 0 || port > 65535) return std::nullopt;
  return IPEndpoint{address.value(), static_cast<std::uint16_t>(port)};
}

void BM_FrameThroughSender(benchmark::State& state) {
  pelo::LinuxUdpSocket::SetSegmentationAllowed(state.range(1) != 0);
  FakeTaskRunner runner;
  Sink sink;
  const std::optional<IPEndpoint> elsewhere = SinkFromEnvironment();
  if (std::getenv("ORVANTA_BENCH_SINK") && !elsewhere) {
    state.SkipWithError("ORVANTA_BENCH_SINK is not ADDRESS:PORT (IPv4)");
    return;
  }
  IPEndpoint local{};
  local.address = elsewhere ? IPAddress::Any(IPAddress::Version::kV4) : IPAddress::LoopbackV4();
  Environment environment(&FakeClock::now, runner, local);
  pelo::LinuxUdpSocket::SetSegmentationAllowed(true);
  if (environment.socket_state() != Environment::SocketState::kReady) {
    state.SkipWithError("no UDP socket");
    return;
  }
  environment.SetSendBufferSize(4 << 20);
  IPEndpoint remote = IPEndpoint{IPAddress::LoopbackV4(), sink.port()};
  if (elsewhere) remote = *elsewhere;
  environment.set_remote_endpoint(remote);
  state.counters["segmenting"] = static_cast<pelo::LinuxUdpSocket*>(environment.socket())->segmenting();
  RunFrames(state, runner, environment, [&] { return elsewhere ? 0 : sink.Drain(); });
}

void BM_FrameWithoutSocket(benchmark::State& state) {
  FakeTaskRunner runner;
  CountingEnvironment environment(runner);
  RunFrames(state, runner, environment, [&] { return std::exchange(environment.packets, 0); });
}

void RunFrames(benchmark::State& state, FakeTaskRunner& runner, Environment& environment,
               const std::function<std::size_t()>& take_packets) {
  const auto frame_size = static_cast<std::size_t>(state.range(0));
  // The burst rate of a 4K session: 2 x 20 Mbit/s.
  SenderPacketRouter router(environment, 40'000'000);
  SessionConfig config;
  config.sender_ssrc = 73412;
  config.receiver_ssrc = 73413;
  config.rtp_timebase = 90000;
  config.channels = 1;
  config.target_playout_delay = 400ms;
  config.max_in_flight_duration = 10s;
  config.stream_type = StreamType::kVideo;
  for (int i = 0; i < 16; ++i) config.aes_secret_key[i] = config.aes_iv_mask[i] = static_cast<std::uint8_t>(i + 1);
  SenderImpl sender(environment, router, config, RtpPayloadType::kVideo);

  std::vector<std::uint8_t> payload(frame_size);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  std::size_t packets = 0;
  FrameId id = 0;
  for (auto _ : state) {
    EncodedFrame frame;
    frame.frame_id = id;
    frame.referenced_frame_id = id == 0 ? 0 : id - 1;
    frame.dependency = id == 0 ? FrameMetadata::Dependency::kKeyFrame : FrameMetadata::Dependency::kDependent;
    frame.rtp_timestamp = 1500 * id;
    frame.reference_time = FakeClock::now();
    frame.data = payload;
    if (sender.EnqueueFrame(frame) != Sender::OK) {
      state.SkipWithError("frame refused");
      break;
    }
    // Let the router send the whole frame in its paced bursts.
    runner.RunTasksUntilIdle();
    while (sender.GetRtpResumeTime() == Clock::time_point::min()) runner.AdvanceClock(10ms);
    state.PauseTiming();
    packets += take_packets();
    sender.OnReceiverCheckpoint(id, 400ms);  // free the slot as a receiver would
    ++id;
    state.ResumeTiming();
  }
  packets += take_packets();
  // Packets that went to a sink elsewhere are not counted.
  if (packets > 0) {
    state.counters["packets_per_second"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.counters["packets_per_frame"] = static_cast<double>(packets) / std::max<FrameId>(id, 1);
  }
}

BENCHMARK(BM_FrameThroughSender)
    ->ArgsProduct({{60 * 1024, 250 * 1024}, {1, 0}})
    ->ArgNames({"bytes", "segmented"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithoutSocket)->Arg(60 * 1024)->Arg(250 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pelo::streaming::cast
