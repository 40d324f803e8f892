/*
 * Exercises the UDP socket over real loopback traffic, while tasks and time come from fakes. A
 * datagram sent by a Peer makes the socket post a drain to the fake runner; a test runs that drain
 * by hand and then looks at what the recording client or the Environment's consumer received.
 * Sending goes the other way, and Peer::Receive reads the result. The accepted sender, the time of
 * the last datagram and the count of send errors are per-thread values, so each fixture test
 * resets them first and must set receiver_endpoint before running a drain whose packets it expects
 * to see.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sender/native/linux_udp_socket.h"
#include "sender/native/streaming/environment.h"
#include "sender/native/streaming/testing/fake_clock.h"
#include "sender/native/streaming/testing/fake_task_runner.h"
#include "sender/native/thread_values.h"

namespace pelo {
namespace {

using streaming::Clock;
using streaming::Error;
using streaming::ErrorOr;
using streaming::FakeClock;
using streaming::FakeTaskRunner;
using streaming::IPAddress;
using streaming::IPEndpoint;
using streaming::UdpPacket;
using streaming::UdpSocket;
using streaming::cast::Environment;

// A plain socket standing for the receiver, or for anyone else on the LAN.
class Peer {
 public:
  // Binds to port 0 on loopback, since the zeroed address leaves the port unset, so the kernel
  // picks a free one and peers never collide. getsockname then reads that port back; length serves
  // as input to both calls and must match the address family.
  explicit Peer(bool v6 = false) : v6_(v6) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Peer() { close(fd_); }

  IPEndpoint endpoint() const {
    return {v6_ ? IPAddress::Parse("::1").value() : IPAddress::LoopbackV4(), port_};
  }
  // Works for IPv4 only: it builds a sockaddr_in from the first four address bytes, so both this
  // peer and the destination must be IPv4.
  void SendTo(const IPEndpoint& to, const std::string& text) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    std::memcpy(&a.sin_addr, to.address.bytes().data(), 4);
    ASSERT_EQ(sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(text.size()));
  }
  void SetReceiveBuffer(int bytes) const {
    // Past the system's limit where allowed (root).
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  // Blocks until a datagram arrives, so a lost one hangs the test instead of failing it. A failed
  // read and an empty datagram both give an empty string. Anything beyond 2048 bytes would be cut
  // off; the largest datagram sent here has 1472.
  std::string Receive() const {
    char buffer[2048];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? "" : std::string(buffer, n);
  }

 private:
  bool v6_;
  int fd_;
  std::uint16_t port_ = 0;
};

// Keeps everything the socket reports, so tests can check both what came and what did not. In
// OnRead the assertion leaves the method before value() is called on an error.
struct RecordingClient : UdpSocket::Client {
  void OnBound(UdpSocket*) override { ++bound; }
  void OnError(UdpSocket*, const Error& error) override { errors.push_back(error); }
  void OnSendError(UdpSocket*, const Error& error) override { send_errors.push_back(error); }
  void OnRead(UdpSocket*, ErrorOr<UdpPacket> packet) override {
    ASSERT_TRUE(packet.is_value());
    packets.push_back(std::move(packet).value());
  }
  int bound = 0;
  std::vector<Error> errors;
  std::vector<Error> send_errors;
  std::vector<UdpPacket> packets;
};

// A failed getsockopt leaves value at -1, which no test expects, so the failure shows as a
// mismatch.
int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  getsockopt(fd, level, name, &value, &length);
  return value;
}

class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test thread plays the session thread: start it afresh.
    receiver_endpoint = {};
    // The zero time point stands for "nothing received yet"; tests compare against it to prove
    // that a datagram was dropped.
    last_received_udp = {};
    udp_send_errors = 0;
  }

  // Port 0 lets the kernel choose, hence the check that the bound port is not 0. Bind reports
  // success through the client before it returns. Because bound must be exactly 1, a test that
  // calls this twice has to set client_.bound back to 0 in between.
  std::unique_ptr<UdpSocket> BoundSocket(const IPEndpoint& local = {IPAddress::LoopbackV4(), 0}) {
    ErrorOr<std::unique_ptr<UdpSocket>> created = UdpSocket::Create(runner_, &client_, local);
    EXPECT_TRUE(created.is_value());
    std::unique_ptr<UdpSocket> socket = std::move(created).value();
    socket->Bind();
    EXPECT_EQ(client_.bound, 1);
    EXPECT_NE(socket->GetLocalEndpoint().port, 0);
    return socket;
  }

  // Runs the next drain that the reader posts.
  void RunNextDrain() {
    // The drain may not be queued yet when the peer's send returns, so wait for it first. A failed
    // assertion here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(runner_.WaitForPostedTask());
    ASSERT_TRUE(runner_.RunNextTask());
  }

  // Both outlive the sockets, which are locals of the test bodies and so are destroyed before the
  // fixture's members.
  FakeTaskRunner runner_;
  RecordingClient client_;
};

TEST_F(UdpSocketTest, DeliversOnlyDatagramsFromTheReceiverEndpoint) {
  std::unique_ptr<UdpSocket> socket = BoundSocket();
  const IPEndpoint local = socket->GetLocalEndpoint();
  Peer receiver, stranger;

  // Before the ANSWER nobody is the receiver: read and dropped.
  receiver.SendTo(local, "early");
  RunNextDrain();
  EXPECT_TRUE(client_.packets.empty());
  EXPECT_EQ(last_received_udp, Clock::time_point{});

  // Set only after the first drain has run. Had it been set earlier, "early" would have been
  // delivered too, making three packets instead of two.
  receiver_endpoint = receiver.endpoint();
  FakeClock::Advance(std::chrono::milliseconds(250));
  stranger.SendTo(local, "same address, other port");
  receiver.SendTo(local, "rtcp");
  receiver.SendTo(local, "");
  // All three datagrams are waiting by now, so one drain takes them together: the stranger's is
  // dropped and the other two are delivered.
  RunNextDrain();
  ASSERT_EQ(client_.packets.size(), 2u);
  EXPECT_EQ(std::string(client_.packets[0].bytes.begin(), client_.packets[0].bytes.end()), "rtcp");
  EXPECT_EQ(client_.packets[0].source, receiver.endpoint());
  EXPECT_EQ(client_.packets[0].destination, local);
  // A datagram of no bytes is still a packet, not an end of stream.
  EXPECT_TRUE(client_.packets[1].bytes.empty());
  EXPECT_EQ(last_received_udp, FakeClock::kStart + std::chrono::milliseconds(250));
  EXPECT_TRUE(client_.errors.empty());
}

TEST_F(UdpSocketTest, ABurstIsDrainedSixtyFourAtATime) {
  std::unique_ptr<UdpSocket> socket = BoundSocket();
  // Room for all 100 datagrams, as none is read until the first drain runs.
  socket->SetReceiveBufferSize(512 * 1024);
  Peer receiver;
  receiver_endpoint = receiver.endpoint();
  // Each datagram carries its own index as text, so the loop below can check order as well as
  // count.
  for (int i = 0; i < 100; ++i) receiver.SendTo(socket->GetLocalEndpoint(), std::to_string(i));

  RunNextDrain();
  // A drain stops at 64 even with more waiting; the remaining 36 need a second one, which must get
  // posted without any new datagram arriving.
  EXPECT_EQ(client_.packets.size(), 64u);
  // However often the socket was readable, one drain waits at a time.
  RunNextDrain();
  ASSERT_EQ(client_.packets.size(), 100u);
  EXPECT_LE(runner_.ready_task_count(), 1u);
  runner_.RunTasksUntilIdle();  // a drain posted while the last one read finds nothing
  EXPECT_EQ(client_.packets.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(std::string(client_.packets[i].bytes.begin(), client_.packets[i].bytes.end()),
              std::to_string(i));
  }
  // Later datagrams wake the reader again.
  receiver.SendTo(socket->GetLocalEndpoint(), "more");
  RunNextDrain();
  EXPECT_EQ(client_.packets.size(), 101u);
}

TEST_F(UdpSocketTest, DestroyedWithADrainQueuedTheDrainFindsNothing) {
  std::unique_ptr<UdpSocket> socket = BoundSocket();
  Peer receiver;
  receiver_endpoint = receiver.endpoint();
  receiver.SendTo(socket->GetLocalEndpoint(), "late");
  ASSERT_TRUE(runner_.WaitForPostedTask());
  // Taken before the reset, as the socket is gone afterwards.
  const int fd = static_cast<LinuxUdpSocket*>(socket.get())->descriptor();
  socket.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed with the socket
  // The queued task still runs, hence the count of 1, but it must not touch the destroyed socket
  // or its client. The sender is the accepted receiver, so a read would have shown up in packets.
  EXPECT_EQ(runner_.RunTasksUntilIdle(), 1u);
  EXPECT_TRUE(client_.packets.empty());
  EXPECT_EQ(last_received_udp, Clock::time_point{});
}

TEST_F(UdpSocketTest, SendsToTheDestinationAndMarksInteractiveVideo) {
  std::unique_ptr<UdpSocket> socket = BoundSocket();
  const int fd = static_cast<LinuxUdpSocket*>(socket.get())->descriptor();
  // DSCP fills the upper six bits of the byte: AF41 is 34, and 34 << 2 is 136, or 0x88.
  EXPECT_EQ(IntOption(fd, IPPROTO_IP, IP_TOS), 0x88);  // DSCP AF41
  // Linux rewrites the socket priority when IP_TOS changes, so this value holds only if the
  // priority is set after the TOS byte.
  EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_PRIORITY), 5);
  // Without O_NONBLOCK a drain that has emptied the socket would block the thread running it.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  socket->SetDscp(UdpSocket::DscpMode::kAudioOutput);
  EXPECT_EQ(IntOption(fd, IPPROTO_IP, IP_TOS), 0x2E << 2);

  Peer receiver;
  const std::uint8_t bytes[] = {'r', 't', 'p'};
  socket->SendMessage(bytes, receiver.endpoint());
  EXPECT_EQ(receiver.Receive(), "rtp");
  EXPECT_EQ(udp_send_errors, 0u);

  socket->JoinMulticastGroup(IPAddress::V4(239, 1, 1, 1), 0);
  socket->SetMulticastOutboundInterface(0);
  // Neither call returns a result; each reports one error through OnError.
  ASSERT_EQ(client_.errors.size(), 2u);
  for (const Error& error : client_.errors) {
    EXPECT_EQ(error, Error(Error::Code::kNotImplemented, "RTP socket is unicast"));
  }
}

// Records what the socket says it sent, in order.
struct SentRecorder : LinuxUdpSocket::TrafficObserver {
  void OnDatagramSent(std::span<const std::uint8_t> datagram) override {
    sent.emplace_back(datagram.begin(), datagram.end());
  }
  std::vector<std::string> sent;
};

TEST_F(UdpSocketTest, SegmentedAndPlainSendsDeliverTheSameDatagrams) {
  // Runs of one size cut by a shorter datagram, an empty one, a run longer
  // than one segmented send may carry, and single datagrams.
  std::vector<std::string> batch;
  // batch.size() is the index of the datagram being built. Index 5, for example, is 700 bytes that
  // begin with "1005" and go on with 'f'. The number keeps datagrams apart once the 26 letters
  // repeat. Index 9 is empty and carries no number.
  auto add = [&](int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      std::string datagram(size, static_cast<char>('a' + batch.size() % 26));
      if (size >= 4) datagram.replace(0, 4, std::to_string(1000 + batch.size()));
      batch.push_back(datagram);
    }
  };
  add(5, 1200);
  add(1, 700);
  add(3, 1200);
  add(1, 0);
  add(1, 1472);
  add(70, 80);
  add(2, 300);
  // 60 * 1100 is 66000 bytes, beyond what a 16-bit length can hold, so this run has to be split by
  // bytes, while the run of 70 is split by count.
  add(60, 1100);  // more bytes than one segmented send may carry
  // These are views into the strings of batch, which must not change from here on.
  std::vector<std::span<const std::uint8_t>> spans;
  for (const std::string& d : batch) spans.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());

  for (bool segmented : {false, true}) {
    SCOPED_TRACE(segmented ? "segmented" : "plain");
    // The setting is shared by all sockets, and a socket has made its choice by the time
    // BoundSocket returns. It is therefore restored at once, and the segmenting() check below
    // still sees the value used for this pass.
    LinuxUdpSocket::SetSegmentationAllowed(segmented);
    std::unique_ptr<UdpSocket> socket = BoundSocket();
    // Lets the second pass meet BoundSocket's check for exactly one bind.
    client_.bound = 0;
    LinuxUdpSocket::SetSegmentationAllowed(true);
    auto* linux_socket = static_cast<LinuxUdpSocket*>(socket.get());
    EXPECT_EQ(linux_socket->segmenting(), segmented);
    Peer receiver;
    // Nobody reads while the batch is sent, so all 143 datagrams, about 84 kB of payload plus
    // kernel overhead, have to wait in this buffer. If one were dropped, the last Receive would
    // block.
    receiver.SetReceiveBuffer(4 << 20);
    SentRecorder recorder;
    LinuxUdpSocket::SetTrafficObserver(&recorder);
    socket->SendMessages(spans, receiver.endpoint());
    // The observer is also shared by all sockets; it is cleared before recorder goes out of scope.
    LinuxUdpSocket::SetTrafficObserver(nullptr);
    EXPECT_EQ(linux_socket->segmenting(), segmented);  // no fallback was needed
    EXPECT_EQ(recorder.sent, batch);
    std::vector<std::string> received;
    for (std::size_t i = 0; i < batch.size(); ++i) received.push_back(receiver.Receive());
    EXPECT_EQ(received, batch);
    EXPECT_EQ(udp_send_errors, 0u);
    EXPECT_TRUE(client_.send_errors.empty());

    // Connected to the receiver, and to another destination when it changes.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // getpeername succeeds only on a connected socket, so this proves that SendMessages connected
    // it.
    ASSERT_EQ(getpeername(linux_socket->descriptor(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port), receiver.endpoint().port);
    Peer other;
    socket->SendMessages(std::span(spans).first(2), other.endpoint());
    EXPECT_EQ(other.Receive(), batch[0]);
    EXPECT_EQ(other.Receive(), batch[1]);
  }
}

TEST_F(UdpSocketTest, AClosedReceiverPortNeitherEndsSendingNorReading) {
  // A connected socket hears of the port unreachable that a datagram to a
  // closed port brings back, on its next read or send.
  std::unique_ptr<UdpSocket> socket = BoundSocket();
  IPEndpoint closed;
  {
    // Borrows a port the kernel has just handed out; closing the peer at the end of the block
    // leaves nobody listening there.
    Peer gone;
    closed = gone.endpoint();
  }
  receiver_endpoint = closed;
  const std::uint8_t bytes[] = {'r', 't', 'p'};
  socket->SendMessage(bytes, closed);
  RunNextDrain();  // woken by the error
  // Each send can bring back another refusal, which the next call then meets. Alternating single
  // and paired sends lets both paths run into it.
  for (int i = 0; i < 3; ++i) {
    socket->SendMessage(bytes, closed);
    const std::span<const std::uint8_t> pair[] = {bytes, bytes};
    socket->SendMessages(pair, closed);
  }
  runner_.RunTasksUntilIdle();
  EXPECT_TRUE(client_.errors.empty());
  EXPECT_TRUE(client_.send_errors.empty());
  // A refusal is not counted as a send error either.
  EXPECT_EQ(udp_send_errors, 0u);
}

TEST_F(UdpSocketTest, Ipv6SocketBindsAndMarksItsTrafficClass) {
  std::unique_ptr<UdpSocket> socket = BoundSocket({IPAddress::Parse("::1").value(), 0});
  EXPECT_TRUE(socket->IsIPv6());
  EXPECT_FALSE(socket->IsIPv4());
  EXPECT_EQ(socket->GetLocalEndpoint().address, IPAddress::Parse("::1").value());
  const int fd = static_cast<LinuxUdpSocket*>(socket.get())->descriptor();
  EXPECT_EQ(IntOption(fd, IPPROTO_IPV6, IPV6_TCLASS), 0x88);
  Peer receiver(/*v6=*/true);
  const std::uint8_t bytes[] = {1, 2};
  socket->SendMessage(bytes, receiver.endpoint());
  EXPECT_EQ(receiver.Receive(), std::string("\x01\x02"));
}

TEST_F(UdpSocketTest, BindFailureReachesTheClient) {
  // A documentation address is not on this machine.
  ErrorOr<std::unique_ptr<UdpSocket>> created =
      UdpSocket::Create(runner_, &client_, {IPAddress::V4(192, 0, 2, 1), 0});
  // Creating the socket succeeds even for an address that cannot be bound; the failure comes from
  // Bind, through OnError.
  ASSERT_TRUE(created.is_value());
  created.value()->Bind();
  EXPECT_EQ(client_.bound, 0);
  ASSERT_EQ(client_.errors.size(), 1u);
  EXPECT_EQ(client_.errors[0].code(), Error::Code::kSocketBindFailure);
  EXPECT_EQ(client_.errors[0].message(), std::strerror(EADDRNOTAVAIL));
}

// The environment as the socket's client: what ends a session and what not.
struct Subscriber : Environment::SocketSubscriber {
  void OnSocketReady() override { ++ready; }
  void OnSocketInvalid(const Error& error) override { invalid.push_back(error); }
  int ready = 0;
  std::vector<Error> invalid;
};

// Stores three parallel lists, where one index describes one packet. The bytes become strings to
// make comparison with literals easy.
struct Consumer : Environment::PacketConsumer {
  void OnReceivedPacket(const IPEndpoint& source, Clock::time_point arrival,
                        std::vector<std::uint8_t> packet) override {
    sources.push_back(source);
    arrivals.push_back(arrival);
    packets.emplace_back(packet.begin(), packet.end());
  }
  std::vector<IPEndpoint> sources;
  std::vector<Clock::time_point> arrivals;
  std::vector<std::string> packets;
};

TEST_F(UdpSocketTest, EnvironmentHandsReceiverDatagramsToItsConsumer) {
  Environment environment(&FakeClock::now, runner_, {IPAddress::LoopbackV4(), 0});
  // The constructor has already created and bound the socket, so no task needs to run first.
  ASSERT_EQ(environment.socket_state(), Environment::SocketState::kReady);
  Consumer consumer;
  environment.ConsumeIncomingPackets(&consumer);
  Peer receiver;
  receiver_endpoint = receiver.endpoint();
  // Two separate settings: receiver_endpoint decides whose datagrams are accepted, the remote
  // endpoint where SendPacket sends.
  environment.set_remote_endpoint(receiver.endpoint());
  const std::uint8_t sr[] = {0x80, 200};
  environment.SendPacket(sr);
  EXPECT_EQ(receiver.Receive(), std::string("\x80\xC8"));

  FakeClock::Advance(std::chrono::seconds(3));
  receiver.SendTo(environment.GetBoundLocalEndpoint(), "rr");
  RunNextDrain();
  ASSERT_EQ(consumer.packets, std::vector<std::string>{"rr"});
  EXPECT_EQ(consumer.sources[0], receiver.endpoint());
  // The clock has stood still since the advance, so the arrival time must equal the present fake
  // time.
  EXPECT_EQ(consumer.arrivals[0], FakeClock::now());

  environment.DropIncomingPackets();
  receiver.SendTo(environment.GetBoundLocalEndpoint(), "ignored");
  // The socket is still read after the consumer is dropped; the datagram is taken off the queue
  // and goes nowhere.
  RunNextDrain();
  EXPECT_EQ(consumer.packets.size(), 1u);
}

TEST_F(UdpSocketTest, EnvironmentWithoutABindableAddressIsInvalid) {
  ::testing::internal::CaptureStderr();
  Environment environment(&FakeClock::now, runner_, {IPAddress::V4(192, 0, 2, 1), 0});
  ::testing::internal::GetCapturedStderr();
  // A failed bind shows in the state, not as an exception.
  EXPECT_EQ(environment.socket_state(), Environment::SocketState::kInvalid);
  // Nothing is sent and nothing fails further.
  environment.set_remote_endpoint({IPAddress::LoopbackV4(), 9});
  const std::uint8_t bytes[] = {1};
  environment.SendPacket(bytes);
  EXPECT_EQ(udp_send_errors, 0u);
}

// Real send failures need a network of their own: a namespace whose loopback
// holds packets in a slow queue (so a small send buffer fills up) and that
// has no route anywhere else.
TEST_F(UdpSocketTest, WouldBlockOnlyCountsOtherSendFailuresEndTheSocket) {
  // Results are carried out in these variables, because the error count belongs to the isolated
  // thread and GTEST_SKIP only returns from the function it stands in. They are read after join,
  // so no lock is needed.
  bool skipped = false;
  std::string failure;
  std::uint64_t errors_after_burst = 0, errors_after_unreachable = 0;
  Subscriber subscriber;
  int ready_before = 0;
  Environment::SocketState state_after_burst{}, state_after_unreachable{};
  std::thread isolated([&] {
    // unshare moves only the calling thread to a new network namespace, which is why this runs in
    // a thread of its own. The commands started by std::system inherit that namespace. 8kbit is
    // 1000 bytes a second, and the burst of 1600 lets about one packet through at once.
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 8kbit burst 1600 "
                    "limit 1000000") != 0) {
      skipped = true;
      return;
    }
    FakeTaskRunner runner;
    Environment environment(&FakeClock::now, runner, {IPAddress::LoopbackV4(), 0});
    if (environment.socket_state() != Environment::SocketState::kReady) {
      failure = "socket not ready";
      return;
    }
    // The socket is ready before anyone subscribes, and subscribing does not repeat the news:
    // ready_before stays 0.
    environment.SetSocketSubscriber(&subscriber);
    ready_before = subscriber.ready;
    environment.SetSendBufferSize(4096);
    Peer receiver;
    environment.set_remote_endpoint(receiver.endpoint());
    const std::vector<std::uint8_t> packet(1400, 0x80);
    // 40 packets of 1400 bytes are 56000 bytes, well under the queue's limit of 1000000. The queue
    // itself therefore drops nothing, and the failures come from the full send buffer.
    for (int i = 0; i < 40; ++i) environment.SendPacket(packet);
    errors_after_burst = udp_send_errors;
    state_after_burst = environment.socket_state();
    // The namespace has no route to this address, so the next send fails with ENETUNREACH, an
    // error that waiting cannot cure.
    environment.set_remote_endpoint({IPAddress::V4(10, 9, 8, 7), 9});
    const std::vector<std::uint8_t> small(20, 0x80);
    environment.SendPacket(small);
    errors_after_unreachable = udp_send_errors;
    state_after_unreachable = environment.socket_state();
  });
  isolated.join();
  if (skipped) GTEST_SKIP() << "needs a network namespace with a tbf queue (root, iproute2)";
  ASSERT_EQ(failure, "");
  // Some sends must fail and some succeed, but the exact number depends on how the kernel accounts
  // for buffer space.
  EXPECT_GT(errors_after_burst, 0u);
  EXPECT_LT(errors_after_burst, 40u);
  EXPECT_EQ(state_after_burst, Environment::SocketState::kReady);
  // The one unreachable send adds exactly one to the count, and unlike the burst it makes the
  // socket invalid.
  EXPECT_EQ(errors_after_unreachable, errors_after_burst + 1);
  EXPECT_EQ(state_after_unreachable, Environment::SocketState::kInvalid);
  EXPECT_EQ(ready_before, 0);
  ASSERT_EQ(subscriber.invalid.size(), 1u);
  EXPECT_EQ(subscriber.invalid[0], Error(Error::Code::kSocketSendFailure, std::strerror(ENETUNREACH)));
  // The test thread's own count never moved: the values are per thread.
  EXPECT_EQ(udp_send_errors, 0u);
}

TEST(ThreadValuesTest, EachThreadHasItsOwnPlayoutDelayTable) {
  // The table belongs to the thread, not to a fixture, so entries left by earlier tests on this
  // thread are removed first.
  receiver_playout_delay_ms.clear();
  NoteReceiverPlayoutDelay(50001, 200);
  NoteReceiverPlayoutDelay(50001, 300);
  NoteReceiverPlayoutDelay(12, 180);
  // 99 is a value the thread must overwrite, so a 0 below can only have come from its own table.
  std::size_t other_thread_entries = 99;
  std::thread([&] { other_thread_entries = receiver_playout_delay_ms.size(); }).join();
  EXPECT_EQ(other_thread_entries, 0u);
  // A second note for the same key replaces the first: 50001 ends at 300, not 200.
  EXPECT_EQ(receiver_playout_delay_ms, (std::unordered_map<std::uint32_t, std::int32_t>{{50001, 300}, {12, 180}}));
  receiver_playout_delay_ms.clear();
}

}  // namespace
}  // namespace pelo
