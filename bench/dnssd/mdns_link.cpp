/*
 * Plays a second host on the daemon's multicast link. open() builds a network namespace and a veth
 * pair with the ip command, then makes a UDP socket inside that namespace while the calling thread
 * stays in its own. Sending, waiting and the answering thread all use that one socket, and a
 * packet taken by one reader is not seen by the other, so awaitFromDaemon belongs before
 * answerQueries. The destructor also cleans up after an open() that gave up halfway.
 */
#include "dnssd/mdns_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/process.h"

namespace pelorin::bench {
namespace {

constexpr const char* kGroup = "224.0.0.251";
constexpr std::uint16_t kPort = 5353;

bool ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return testing::runProcess(argv).exitCode == 0;
}

// A socket of namespace `name`: made on a thread that enters it (a thread's
// namespace is its own), it stays there after the thread ends.
int socketIn(const std::string& name, std::string& whyNot) {
  int result = -1;
  std::thread([&] {
    const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      whyNot = "could not enter the namespace " + name + ": " + std::strerror(errno);
      if (ns >= 0) close(ns);
      return;
    }
    close(ns);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    const unsigned char ttl = 255;  // mDNS wants it; Avahi may check it
    // Keeps our own multicast packets from coming back to this host, where the readers would meet
    // them.
    const unsigned char loop = 0;
    // This address picks the interface, both for sending and for the group membership, so the veth
    // end must already have it.
    in_addr local{};
    inet_pton(AF_INET, MdnsLink::kHostAddress, &local);
    ip_mreq membership{};
    inet_pton(AF_INET, kGroup, &membership.imr_multiaddr);
    membership.imr_interface = local;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    // Responses count only from the mDNS port.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
      whyNot = std::string("could not set up the mDNS socket: ") + std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    result = fd;
  }).join();
  return result;
}

}  // namespace

std::unique_ptr<MdnsLink> MdnsLink::open(const std::string& daemonNamespace, std::string& whyNot) {
  std::unique_ptr<MdnsLink> link(new MdnsLink);
  // Set before the first command, so that the destructor deletes the namespace on the failing
  // returns below.
  link->namespace_ = "pelorin-flood-" + std::to_string(getpid());
  ip({"netns", "del", link->namespace_});  // left by a run that died
  // Linux allows interface names of at most 15 characters; with a 7-digit process id these take
  // 10.
  const std::string daemonSide = "fl" + std::to_string(getpid()) + "d";
  const std::string hostSide = "fl" + std::to_string(getpid()) + "h";
  const std::string& ns = link->namespace_;
  // The order matters: the namespace has to exist before one end of the pair can go into it, and
  // the pair before its ends get addresses and come up. The first failure ends the chain.
  if (!ip({"netns", "add", ns}) ||
      !ip({"link", "add", daemonSide, "netns", daemonNamespace, "type", "veth", "peer", "name", hostSide, "netns",
           ns}) ||
      !ip({"-n", daemonNamespace, "addr", "add", std::string(kDaemonAddress) + "/24", "dev", daemonSide}) ||
      !ip({"-n", ns, "addr", "add", std::string(kHostAddress) + "/24", "dev", hostSide}) ||
      !ip({"-n", daemonNamespace, "link", "set", daemonSide, "up", "multicast", "on"}) ||
      !ip({"-n", ns, "link", "set", hostSide, "up", "multicast", "on"}) || !ip({"-n", ns, "link", "set", "lo", "up"})) {
    whyNot = "could not join a second network namespace to the daemon's with a veth pair (needs root)";
    return nullptr;
  }
  link->socket_ = socketIn(ns, whyNot);
  if (link->socket_ < 0) return nullptr;
  return link;
}

MdnsLink::~MdnsLink() {
  if (responder_.joinable()) {
    // Closing the write end makes poll report a hang-up on the read end, which ends the thread.
    // The read end and the socket stay open until the join, because the thread polls both.
    close(stop_[1]);
    responder_.join();
    close(stop_[0]);
  }
  if (socket_ >= 0) close(socket_);
  // Comes after the socket is closed, since an open socket keeps the namespace alive, and the pair
  // with it, even once its name is deleted.
  if (!namespace_.empty()) ip({"netns", "del", namespace_});
}

bool MdnsLink::send(const std::vector<std::uint8_t>& packet) {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  return sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
         ssize_t(packet.size());
}

void MdnsLink::answerQueries(const std::string& text, std::vector<std::uint8_t> answer) {
  // A second call keeps the first text and answer. The pipe is made before the thread that polls
  // it.
  if (responder_.joinable() || pipe2(stop_, O_CLOEXEC) != 0) return;
  responder_ = std::thread([this, text, answer = std::move(answer)] {
    std::vector<char> buffer(9000);
    auto last = std::chrono::steady_clock::time_point{};
    for (;;) {
      pollfd ready[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(ready, 2, -1) < 0 || ready[1].revents) return;
      const ssize_t got = recv(socket_, buffer.data(), buffer.size(), 0);
      // A query (the header's QR bit clear) with at least one question.
      if (got < 12 || (buffer[2] & 0x80) || (buffer[4] == 0 && buffer[5] == 0)) continue;
      // Compares raw packet bytes, where a length byte and not a dot stands before each label:
      // "_googlecast" can match, "_googlecast._tcp" cannot.
      if (std::string(buffer.data(), std::size_t(got)).find(text) == std::string::npos) continue;
      const auto now = std::chrono::steady_clock::now();
      // A question that comes within the second is dropped, not answered later.
      if (now - last < std::chrono::seconds(1)) continue;
      last = now;
      send(answer);
    }
  });
}

bool MdnsLink::awaitFromDaemon(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(9000);
  for (;;) {
    // Worked out anew for each packet, so unrelated traffic does not extend the limit. Less than a
    // millisecond left is cut to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ready{socket_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, int(left.count())) != 1) return false;
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got = recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    if (got > 0 && std::string(address) == kDaemonAddress &&
        std::string(buffer.data(), std::size_t(got)).find(text) != std::string::npos) {
      return true;
    }
  }
}

}  // namespace pelorin::bench
