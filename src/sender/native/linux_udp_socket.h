#pragma once
// The session's UDP socket on Linux: a non-blocking datagram socket marked
// for interactive video. A reader thread ("app.pelorin.rtp.read") watches it
// and only posts a drain task to the session's task runner, never more than
// one at a time; the drain reads at most 64 datagrams and delivers those from
// pelo::receiver_endpoint. Everything else runs on the task runner's thread.
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sender/native/streaming/udp_socket.h"
#include "sender/native/streaming/weak_ptr.h"

namespace pelo {

class LinuxUdpSocket final : public streaming::UdpSocket {
 public:
  static constexpr const char* kReadQueueLabel = "app.pelorin.rtp.read";
  static constexpr int kMaxDatagramsPerDrain = 64;
  // Datagrams read by one system call.
  static constexpr int kReadBatch = 4;
  static constexpr std::size_t kMaxDatagramSize = 65536;
  static constexpr std::size_t kMaxBufferSize = 4 * 1024 * 1024;
  // Interactive video: DSCP AF41 in the IP header, and socket priority 5,
  // which the kernel maps to the video access category on Wi-Fi.
  static constexpr int kInteractiveVideoDscp = 0x22;
  static constexpr int kInteractiveVideoPriority = 5;
  // Segmented sends: at most this many datagrams, and bytes, in one.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65000;

  // Told of each datagram right after it left a socket, and of each one
  // read from a socket, on the sender thread: for measurements and for tests
  // that step a virtual clock only once the traffic has settled. Nobody is
  // told while none is set.
  class TrafficObserver {
   public:
    virtual void OnDatagramSent(std::span<const std::uint8_t> datagram) = 0;
    virtual void OnDatagramRead() {}

   protected:
    virtual ~TrafficObserver() = default;
  };
  // Process-wide; null detaches. Set it before the sockets it should watch
  // send, and detach it only once they have stopped sending.
  static void SetTrafficObserver(TrafficObserver* observer);

  // Process-wide, read by each socket at its creation: whether batches of
  // datagrams may go out as segmented sends (UDP segmentation offload) where
  // the kernel offers them. On by default; off, each datagram is its own
  // message of one sendmmsg call.
  static void SetSegmentationAllowed(bool allowed);

  static streaming::ErrorOr<std::unique_ptr<streaming::UdpSocket>> Create(
      streaming::TaskRunner& task_runner, Client* client,
      const streaming::IPEndpoint& local_endpoint);

  ~LinuxUdpSocket() override;

  bool IsIPv4() const override;
  bool IsIPv6() const override;
  streaming::IPEndpoint GetLocalEndpoint() const override { return local_endpoint_; }
  void Bind() override;
  void SetMulticastOutboundInterface(std::uint32_t interface_index) override;
  void JoinMulticastGroup(const streaming::IPAddress& address,
                          std::uint32_t interface_index) override;
  void SendMessage(std::span<const std::uint8_t> data,
                   const streaming::IPEndpoint& destination) override;
  // One system call for the whole batch (sendmmsg); runs of datagrams of one
  // size go as one segmented message each where the kernel offers it. The
  // socket is connected to the destination (and again when it changes).
  void SendMessages(std::span<const std::span<const std::uint8_t>> datagrams,
                    const streaming::IPEndpoint& destination) override;
  void SetDscp(DscpMode mode) override;
  void SetReceiveBufferSize(std::size_t bytes) override;
  void SetSendBufferSize(std::size_t bytes) override;

  int descriptor() const { return fd_; }
  // Whether batches go out as segmented sends.
  bool segmenting() const { return segmenting_; }

 private:
  class Reader;

  LinuxUdpSocket(streaming::TaskRunner& task_runner, Client* client,
                 const streaming::IPEndpoint& local_endpoint, int fd);
  void WatchForPackets();
  // On the task runner: reads what is waiting, at most 64 datagrams.
  void Drain();
  // Counts and reports a failed send; true when sending may go on.
  bool OnSendFailed(int error);
  // Connects the socket to `destination` unless it is already; false when it
  // cannot be (the socket is then left unconnected).
  bool ConnectTo(const streaming::IPEndpoint& destination);
  // Each datagram its own message; `address` null on a connected socket.
  // False when a failure ended the sending.
  bool SendEach(std::span<const std::span<const std::uint8_t>> datagrams, sockaddr_storage* address,
                socklen_t length);
  void SendSegmented(std::span<const std::span<const std::uint8_t>> datagrams);

  streaming::TaskRunner& task_runner_;
  Client* const client_;
  streaming::IPEndpoint local_endpoint_;
  int fd_;
  std::unique_ptr<Reader> reader_;
  // Room for one read of kReadBatch datagrams, made at the first read.
  std::unique_ptr<std::uint8_t[]> read_buffers_;
  // Kept between batches so that sending allocates nothing.
  std::vector<mmsghdr> batch_headers_;
  std::vector<iovec> batch_vectors_;
  struct SegmentRun {
    std::size_t first, count;
  };
  std::vector<SegmentRun> segment_runs_;
  struct SegmentControl {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::vector<SegmentControl> segment_controls_;
  bool segmenting_ = false;
  bool connected_ = false;
  streaming::IPEndpoint connected_to_;
  streaming::WeakPtrFactory<LinuxUdpSocket> weak_factory_{this};
};

}  // namespace pelo
