#pragma once
// A UDP socket of the streaming layer. The embedding program provides the
// implementation (UdpSocket::Create). Everything but the socket's own
// reading happens on the task runner's thread, and so do all client calls.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sender/native/streaming/error.h"
#include "sender/native/streaming/ip_address.h"

namespace pelo::streaming {

class TaskRunner;

// One received datagram.
struct UdpPacket {
  std::vector<std::uint8_t> bytes;
  IPEndpoint source;
  IPEndpoint destination;
};

class UdpSocket {
 public:
  // Differentiated-services code points (6 bits) the socket can mark.
  enum class DscpMode : std::uint8_t {
    kUnspecified = 0x0,
    kLowPriority = 0x08,        // CS1
    kAudioOutput = 0x2E,        // EF
    kVideoOutput = 0x22,        // AF41
  };

  class Client {
   public:
    virtual void OnBound(UdpSocket* socket) = 0;
    virtual void OnError(UdpSocket* socket, const Error& error) = 0;
    virtual void OnSendError(UdpSocket* socket, const Error& error) = 0;
    virtual void OnRead(UdpSocket* socket, ErrorOr<UdpPacket> packet) = 0;

   protected:
    virtual ~Client() = default;
  };

  // A socket for `local_endpoint` (port 0: any), not yet bound.
  static ErrorOr<std::unique_ptr<UdpSocket>> Create(TaskRunner& task_runner, Client* client,
                                                    const IPEndpoint& local_endpoint);

  virtual ~UdpSocket() = default;

  virtual bool IsIPv4() const = 0;
  virtual bool IsIPv6() const = 0;
  // The bound endpoint once Bind() succeeded, else the one asked for.
  virtual IPEndpoint GetLocalEndpoint() const = 0;
  // Reports OnBound or OnError, then delivers datagrams through OnRead.
  virtual void Bind() = 0;
  virtual void SetMulticastOutboundInterface(std::uint32_t interface_index) = 0;
  virtual void JoinMulticastGroup(const IPAddress& address, std::uint32_t interface_index) = 0;
  // Never blocks; failures go to OnSendError.
  virtual void SendMessage(std::span<const std::uint8_t> data, const IPEndpoint& destination) = 0;
  // Several datagrams in order, each as SendMessage would send it; after a
  // failure other than would-block the rest may be left unsent.
  virtual void SendMessages(std::span<const std::span<const std::uint8_t>> datagrams,
                            const IPEndpoint& destination) {
    for (const std::span<const std::uint8_t> datagram : datagrams) SendMessage(datagram, destination);
  }
  virtual void SetDscp(DscpMode mode) = 0;
  virtual void SetReceiveBufferSize(std::size_t bytes) = 0;
  virtual void SetSendBufferSize(std::size_t bytes) = 0;
};

}  // namespace pelo::streaming
