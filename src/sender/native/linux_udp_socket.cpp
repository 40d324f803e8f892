#include "sender/native/linux_udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "sender/native/streaming/task_runner.h"
#include "sender/native/thread_values.h"

namespace pelo {

using streaming::Error;
using streaming::ErrorOr;
using streaming::IPAddress;
using streaming::IPEndpoint;

namespace {

Error ErrnoError(Error::Code code, int error) { return Error(code, std::strerror(error)); }

// A zero-filled socket address of `endpoint`; the length is that of `family`.
socklen_t ToSockaddr(const IPEndpoint& endpoint, bool v6_length, sockaddr_storage& storage) {
  std::memset(&storage, 0, sizeof storage);
  if (endpoint.address.IsV4()) {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(endpoint.port);
    std::memcpy(&address->sin_addr, endpoint.address.bytes().data(), 4);
  } else {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(endpoint.port);
    std::memcpy(&address->sin6_addr, endpoint.address.bytes().data(), 16);
    address->sin6_scope_id = endpoint.address.scope_id();
  }
  return v6_length ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

IPEndpoint FromSockaddr(const sockaddr_storage& storage) {
  if (storage.ss_family == AF_INET) {
    const auto* address = reinterpret_cast<const sockaddr_in*>(&storage);
    return {IPAddress(IPAddress::Version::kV4, reinterpret_cast<const std::uint8_t*>(&address->sin_addr)),
            ntohs(address->sin_port)};
  }
  const auto* address = reinterpret_cast<const sockaddr_in6*>(&storage);
  return {IPAddress(IPAddress::Version::kV6,
                    reinterpret_cast<const std::uint8_t*>(&address->sin6_addr), address->sin6_scope_id),
          ntohs(address->sin6_port)};
}

void SetIntOption(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

std::atomic<LinuxUdpSocket::TrafficObserver*> traffic_observer{nullptr};
std::atomic<bool> segmentation_allowed{true};

// Whether the kernel cuts one large send into datagrams (UDP_SEGMENT, Linux 4.18).
bool KernelSegmentsUdp(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &value, &length) == 0;
}

// A send that failed for the moment: the next datagrams may go.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS; }

void WakeEventFd(int fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

}  // namespace

// The watch of the socket's descriptor. Its thread waits until the socket is
// readable, posts one drain task, and does not look at the socket again until
// that drain has read what was waiting (a one-shot watch that the drain arms
// again), so a socket left readable never makes it spin and a drain never
// follows another for nothing. It owns the descriptor from the start of the
// watch and closes it when it ends.
class LinuxUdpSocket::Reader {
 public:
  // Shared with the drain tasks, which may outlive the reader.
  struct Shared {
    std::atomic<bool> drain_pending{false};
    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    ~Shared() {
      if (epoll_fd >= 0) close(epoll_fd);
    }
    bool Watch(int op, int fd, std::uint32_t events) const {
      epoll_event event{};
      event.events = events;
      event.data.fd = fd;
      return epoll_ctl(epoll_fd, op, fd, &event) == 0;
    }
    // Datagrams still waiting, or the next one, give a new read event.
    void Rearm(int fd) const { Watch(EPOLL_CTL_MOD, fd, EPOLLIN | EPOLLONESHOT); }
  };

  Reader(streaming::TaskRunner& task_runner, streaming::WeakPtr<LinuxUdpSocket> socket, int fd)
      : task_runner_(task_runner), socket_(std::move(socket)), fd_(fd) {
    if (shared_->epoll_fd >= 0 && stop_fd_ >= 0 && shared_->Watch(EPOLL_CTL_ADD, stop_fd_, EPOLLIN) &&
        shared_->Watch(EPOLL_CTL_ADD, fd_, EPOLLIN | EPOLLONESHOT)) {
      thread_ = std::thread([this] { Run(); });
    }
  }

  ~Reader() {
    if (thread_.joinable()) {
      WakeEventFd(stop_fd_);
      thread_.join();
    }
    if (stop_fd_ >= 0) close(stop_fd_);
    close(fd_);
  }

  bool ok() const { return thread_.joinable(); }

 private:
  void Run() {
    // The system keeps 15 characters of a thread name: the label's last ones.
    const std::string label(kReadQueueLabel);
    pthread_setname_np(pthread_self(), label.substr(label.size() > 15 ? label.size() - 15 : 0).c_str());
    for (;;) {
      epoll_event events[2];
      const int count = epoll_wait(shared_->epoll_fd, events, 2, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        return;
      }
      bool readable = false;
      for (int i = 0; i < count; ++i) {
        if (events[i].data.fd == stop_fd_) return;
        readable = true;
      }
      if (readable) OnReadEvent();
    }
  }

  // The read event: at most one drain task waits on the task runner. When
  // one already waits, it arms the watch again once it has read.
  void OnReadEvent() {
    if (shared_->drain_pending.exchange(true)) return;
    task_runner_.PostTask([shared = shared_, socket = socket_, fd = fd_] {
      shared->drain_pending.store(false);
      if (LinuxUdpSocket* live = socket.get()) live->Drain();
      // Only a live socket's descriptor is still open.
      if (socket.get()) shared->Rearm(fd);
    });
  }

  streaming::TaskRunner& task_runner_;
  const streaming::WeakPtr<LinuxUdpSocket> socket_;
  const int fd_;
  const int stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
};

void LinuxUdpSocket::SetTrafficObserver(TrafficObserver* observer) { traffic_observer.store(observer); }

void LinuxUdpSocket::SetSegmentationAllowed(bool allowed) { segmentation_allowed.store(allowed); }

ErrorOr<std::unique_ptr<streaming::UdpSocket>> LinuxUdpSocket::Create(
    streaming::TaskRunner& task_runner, Client* client, const IPEndpoint& local_endpoint) {
  const bool v6 = local_endpoint.address.IsV6();
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return ErrnoError(Error::Code::kSocketFailure, errno);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
    const int error = errno;
    close(fd);
    return ErrnoError(Error::Code::kSocketFailure, error);
  }
  // The interactive-video service class; the socket works without it.
  if (v6) {
    SetIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, kInteractiveVideoDscp << 2);
  } else {
    SetIntOption(fd, IPPROTO_IP, IP_TOS, kInteractiveVideoDscp << 2);
  }
  SetIntOption(fd, SOL_SOCKET, SO_PRIORITY, kInteractiveVideoPriority);
  return std::unique_ptr<streaming::UdpSocket>(
      new LinuxUdpSocket(task_runner, client, local_endpoint, fd));
}

LinuxUdpSocket::LinuxUdpSocket(streaming::TaskRunner& task_runner, Client* client,
                               const IPEndpoint& local_endpoint, int fd)
    : task_runner_(task_runner),
      client_(client),
      local_endpoint_(local_endpoint),
      fd_(fd),
      segmenting_(segmentation_allowed.load() && KernelSegmentsUdp(fd)) {}

LinuxUdpSocket::~LinuxUdpSocket() {
  // Drain tasks already posted must find no socket.
  weak_factory_.InvalidateWeakPtrs();
  if (reader_) {
    reader_.reset();  // its thread closes the descriptor as it ends
  } else {
    close(fd_);
  }
}

bool LinuxUdpSocket::IsIPv4() const { return local_endpoint_.address.IsV4(); }
bool LinuxUdpSocket::IsIPv6() const { return local_endpoint_.address.IsV6(); }

void LinuxUdpSocket::Bind() {
  sockaddr_storage address;
  const socklen_t length = ToSockaddr(local_endpoint_, IsIPv6(), address);
  if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    client_->OnError(this, ErrnoError(Error::Code::kSocketBindFailure, errno));
    return;
  }
  sockaddr_storage bound;
  socklen_t bound_length = sizeof bound;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    client_->OnError(this, ErrnoError(Error::Code::kSocketBindFailure, errno));
    return;
  }
  local_endpoint_ = FromSockaddr(bound);
  client_->OnBound(this);
  WatchForPackets();
}

void LinuxUdpSocket::WatchForPackets() {
  if (reader_) return;
  reader_ = std::make_unique<Reader>(task_runner_, weak_factory_.GetWeakPtr(), fd_);
  if (!reader_->ok()) {
    // Without its wake-up descriptors the watch cannot work: say so.
    reader_.reset();
    fd_ = -1;
    client_->OnError(this, ErrnoError(Error::Code::kSocketFailure, EMFILE));
  }
}

void LinuxUdpSocket::Drain() {
  if (!read_buffers_) read_buffers_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBatch * kMaxDatagramSize);
  mmsghdr headers[kReadBatch];
  iovec vectors[kReadBatch];
  sockaddr_storage sources[kReadBatch];
  for (int read = 0; read < kMaxDatagramsPerDrain;) {
    const int wanted = std::min(kReadBatch, kMaxDatagramsPerDrain - read);
    for (int i = 0; i < wanted; ++i) {
      vectors[i] = {read_buffers_.get() + i * kMaxDatagramSize, kMaxDatagramSize};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int received = recvmmsg(fd_, headers, static_cast<unsigned>(wanted), MSG_DONTWAIT, nullptr);
    if (received < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // The receiver's port was closed a moment: told once, then cleared.
      if (errno == ECONNREFUSED) {
        ++read;
        continue;
      }
      client_->OnError(this, ErrnoError(Error::Code::kSocketReadFailure, errno));
      return;
    }
    for (int i = 0; i < received; ++i) {
      if (TrafficObserver* observer = traffic_observer.load(std::memory_order_acquire)) observer->OnDatagramRead();
      streaming::UdpPacket packet;
      packet.source = FromSockaddr(sources[i]);
      if (packet.source.port == 0 || packet.source != receiver_endpoint) continue;
      const std::uint8_t* bytes = read_buffers_.get() + i * kMaxDatagramSize;
      packet.bytes.assign(bytes, bytes + headers[i].msg_len);
      packet.destination = local_endpoint_;
      last_received_udp = task_runner_.now_function()();
      client_->OnRead(this, std::move(packet));
    }
    read += received;
    // Fewer than asked: nothing else was waiting, which spares the call that
    // would only say so.
    if (received < wanted) return;
  }
}

void LinuxUdpSocket::SetMulticastOutboundInterface(std::uint32_t) {
  client_->OnError(this, Error(Error::Code::kNotImplemented, "RTP socket is unicast"));
}

void LinuxUdpSocket::JoinMulticastGroup(const IPAddress&, std::uint32_t) {
  client_->OnError(this, Error(Error::Code::kNotImplemented, "RTP socket is unicast"));
}

bool LinuxUdpSocket::ConnectTo(const IPEndpoint& destination) {
  if (connected_ && connected_to_ == destination) return true;
  sockaddr_storage address;
  const socklen_t length = ToSockaddr(destination, IsIPv6(), address);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    connected_ = true;
    connected_to_ = destination;
    return true;
  }
  // No route there now: sends name the destination, and fail as they would.
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  connect(fd_, &unspecified, sizeof unspecified);
  connected_ = false;
  return false;
}

void LinuxUdpSocket::SendMessage(std::span<const std::uint8_t> data, const IPEndpoint& destination) {
  const std::span<const std::uint8_t> one[] = {data};
  SendMessages(one, destination);
}

void LinuxUdpSocket::SendMessages(std::span<const std::span<const std::uint8_t>> datagrams,
                                  const IPEndpoint& destination) {
  if (datagrams.empty()) return;
  // A connected socket spares the kernel a route lookup per datagram.
  if (!ConnectTo(destination)) {
    sockaddr_storage address;
    const socklen_t length = ToSockaddr(destination, IsIPv6(), address);
    SendEach(datagrams, &address, length);
    return;
  }
  if (segmenting_ && datagrams.size() > 1) {
    SendSegmented(datagrams);
  } else {
    SendEach(datagrams, nullptr, 0);
  }
}

bool LinuxUdpSocket::SendEach(std::span<const std::span<const std::uint8_t>> datagrams, sockaddr_storage* address,
                              socklen_t length) {
  batch_headers_.resize(datagrams.size());
  batch_vectors_.resize(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    batch_vectors_[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msghdr& header = batch_headers_[i].msg_hdr;
    header = {};
    header.msg_name = address;
    header.msg_namelen = address ? length : 0;
    header.msg_iov = &batch_vectors_[i];
    header.msg_iovlen = 1;
  }
  // The kernel stops at the first datagram it cannot send and says how many
  // went; that one is tried alone again to learn why, as a single send would.
  std::size_t next = 0;
  bool retried = false;
  while (next < datagrams.size()) {
    const int sent = sendmmsg(fd_, &batch_headers_[next], static_cast<unsigned>(datagrams.size() - next),
                              MSG_DONTWAIT);
    if (sent > 0) {
      if (TrafficObserver* observer = traffic_observer.load(std::memory_order_acquire)) {
        for (int i = 0; i < sent; ++i) observer->OnDatagramSent(datagrams[next + i]);
      }
      next += static_cast<std::size_t>(sent);
      retried = false;
      continue;
    }
    const int error = sent < 0 ? errno : EIO;
    // A connected socket hears of an earlier datagram's port unreachable
    // on this send, which went nowhere: once told, the error is cleared.
    if (error == ECONNREFUSED && !retried) {
      retried = true;
      continue;
    }
    retried = false;
    if (!OnSendFailed(error)) return false;
    ++next;  // a datagram that would block is dropped, like a single send's
  }
  return true;
}

void LinuxUdpSocket::SendSegmented(std::span<const std::span<const std::uint8_t>> datagrams) {
  // Runs of datagrams of one size, the last of a run possibly shorter, each
  // in one send that the kernel cuts back into the same datagrams.
  segment_runs_.clear();
  for (std::size_t first = 0; first < datagrams.size();) {
    const std::size_t size = datagrams[first].size();
    std::size_t count = 1, bytes = size;
    while (size > 0 && first + count < datagrams.size() && count < kMaxSegments) {
      const std::size_t next = datagrams[first + count].size();
      if (next == 0 || next > size || bytes + next > kMaxSegmentedBytes) break;
      bytes += next;
      ++count;
      if (next < size) break;
    }
    segment_runs_.push_back({first, count});
    first += count;
  }
  batch_vectors_.resize(datagrams.size());
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    batch_vectors_[i] = {const_cast<std::uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  }
  batch_headers_.resize(segment_runs_.size());
  segment_controls_.resize(segment_runs_.size());
  for (std::size_t r = 0; r < segment_runs_.size(); ++r) {
    const auto [first, count] = segment_runs_[r];
    msghdr& header = batch_headers_[r].msg_hdr;
    header = {};
    header.msg_iov = &batch_vectors_[first];
    header.msg_iovlen = count;
    if (count > 1) {
      header.msg_control = segment_controls_[r].bytes;
      header.msg_controllen = sizeof segment_controls_[r].bytes;
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(datagrams[first].size());
      std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
    }
  }
  std::size_t next = 0;
  bool retried = false;
  while (next < segment_runs_.size()) {
    const int sent = sendmmsg(fd_, &batch_headers_[next], static_cast<unsigned>(segment_runs_.size() - next),
                              MSG_DONTWAIT);
    if (sent > 0) {
      if (TrafficObserver* observer = traffic_observer.load(std::memory_order_acquire)) {
        for (int r = 0; r < sent; ++r) {
          const auto [first, count] = segment_runs_[next + r];
          for (std::size_t i = 0; i < count; ++i) observer->OnDatagramSent(datagrams[first + i]);
        }
      }
      next += static_cast<std::size_t>(sent);
      retried = false;
      continue;
    }
    const int error = sent < 0 ? errno : EIO;
    if (error == ECONNREFUSED && !retried) {
      retried = true;
      continue;
    }
    // The run goes again as single datagrams, which meet the failure the
    // plain way. Unless it was only a full buffer, the kernel or the path
    // refuses segmented sends (no checksum offload, a smaller path MTU):
    // this socket stops using them.
    if (!WouldBlock(error)) segmenting_ = false;
    const std::size_t first = segment_runs_[next].first;
    const std::size_t count = segmenting_ ? segment_runs_[next].count : datagrams.size() - first;
    // SendEach reuses the batch storage: nothing of it is needed after this.
    if (!SendEach(datagrams.subspan(first, count), nullptr, 0) || !segmenting_) return;
    if (next + 1 < segment_runs_.size()) {
      SendSegmented(datagrams.subspan(segment_runs_[next + 1].first));
    }
    return;
  }
}

bool LinuxUdpSocket::OnSendFailed(int error) {
  ++udp_send_errors;
  if (error == EAGAIN || error == EWOULDBLOCK) {
    client_->OnSendError(this, ErrnoError(Error::Code::kTransient, error));
    return true;
  }
  client_->OnSendError(this, ErrnoError(Error::Code::kSocketSendFailure, error));
  return false;
}

void LinuxUdpSocket::SetDscp(DscpMode mode) {
  const int value = static_cast<int>(mode) << 2;
  if (IsIPv6()) {
    SetIntOption(fd_, IPPROTO_IPV6, IPV6_TCLASS, value);
  } else {
    SetIntOption(fd_, IPPROTO_IP, IP_TOS, value);
  }
}

void LinuxUdpSocket::SetReceiveBufferSize(std::size_t bytes) {
  SetIntOption(fd_, SOL_SOCKET, SO_RCVBUF, static_cast<int>(std::min(bytes, kMaxBufferSize)));
}

void LinuxUdpSocket::SetSendBufferSize(std::size_t bytes) {
  SetIntOption(fd_, SOL_SOCKET, SO_SNDBUF, static_cast<int>(std::min(bytes, kMaxBufferSize)));
}

}  // namespace pelo

namespace pelo::streaming {

ErrorOr<std::unique_ptr<UdpSocket>> UdpSocket::Create(TaskRunner& task_runner, Client* client,
                                                      const IPEndpoint& local_endpoint) {
  return LinuxUdpSocket::Create(task_runner, client, local_endpoint);
}

}  // namespace pelo::streaming
