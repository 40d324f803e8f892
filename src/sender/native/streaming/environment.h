#pragma once
// What one streaming session shares between its parts: the clock, the task
// runner and the session's one UDP socket. Created, used and destroyed on the
// task runner's thread. The socket is created and bound by the constructor;
// socket_state() tells whether that worked.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sender/native/streaming/clock.h"
#include "sender/native/streaming/error.h"
#include "sender/native/streaming/ip_address.h"
#include "sender/native/streaming/task_runner.h"
#include "sender/native/streaming/udp_socket.h"

namespace pelo::streaming::cast {

class StatisticsCollector;

class Environment : public UdpSocket::Client {
 public:
  enum class SocketState { kStarting, kReady, kInvalid };

  // Told when the socket became usable or failed (bind, read or send).
  class SocketSubscriber {
   public:
    virtual void OnSocketReady() = 0;
    virtual void OnSocketInvalid(const Error& error) = 0;

   protected:
    virtual ~SocketSubscriber() = default;
  };

  // Receives every datagram the socket delivers (in practice the packet
  // router, which hands RTCP to its frame senders).
  class PacketConsumer {
   public:
    virtual void OnReceivedPacket(const IPEndpoint& source, Clock::time_point arrival_time,
                                  std::vector<std::uint8_t> packet) = 0;

   protected:
    virtual ~PacketConsumer() = default;
  };

  // Largest datagram payload the session sends: an Ethernet MTU of 1500 less
  // the IPv6 and UDP headers, so no path of either family fragments it.
  static constexpr int kMaxPacketSize = 1452;

  // Creates and binds a UDP socket for `local_endpoint` (port 0: any port).
  Environment(ClockNowFunctionPtr now, TaskRunner& task_runner, const IPEndpoint& local_endpoint);
  ~Environment() override;
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  ClockNowFunctionPtr now_function() const { return now_; }
  Clock::time_point now() const { return now_(); }
  TaskRunner& task_runner() { return task_runner_; }

  SocketState socket_state() const { return socket_state_; }
  // The bound local endpoint, or the one asked for while there is none.
  IPEndpoint GetBoundLocalEndpoint() const;
  UdpSocket* socket() const { return socket_.get(); }

  // Null detaches. Not told about what happened before.
  void SetSocketSubscriber(SocketSubscriber* subscriber) { socket_subscriber_ = subscriber; }

  // Not owned; null when statistics are not collected.
  StatisticsCollector* statistics_collector() const { return statistics_collector_; }
  void SetStatisticsCollector(StatisticsCollector* collector) { statistics_collector_ = collector; }

  // Where SendPacket sends; port 0 until the receiver is known.
  const IPEndpoint& remote_endpoint() const { return remote_endpoint_; }
  void set_remote_endpoint(const IPEndpoint& endpoint) { remote_endpoint_ = endpoint; }

  void ConsumeIncomingPackets(PacketConsumer* consumer) { packet_consumer_ = consumer; }
  void DropIncomingPackets() { packet_consumer_ = nullptr; }

  virtual int GetMaxPacketSize() const { return kMaxPacketSize; }
  // Sends one datagram to the remote endpoint. Dropped while there is no
  // usable socket or no remote endpoint; failures reach the subscriber.
  virtual void SendPacket(std::span<const std::uint8_t> packet);
  // Sends several datagrams in order, in one go where the socket can. An
  // environment without a socket of its own hands each to SendPacket.
  void SendPackets(std::span<const std::span<const std::uint8_t>> packets);

  // No effect without a socket.
  void SetSendBufferSize(std::size_t bytes);
  void SetReceiveBufferSize(std::size_t bytes);
  void SetDscp(UdpSocket::DscpMode mode);

  // UdpSocket::Client
  void OnBound(UdpSocket* socket) override;
  void OnError(UdpSocket* socket, const Error& error) override;
  void OnSendError(UdpSocket* socket, const Error& error) override;
  void OnRead(UdpSocket* socket, ErrorOr<UdpPacket> packet) override;

 protected:
  // For tests of the parts above the environment: no socket at all.
  struct NoSocket {};
  Environment(ClockNowFunctionPtr now, TaskRunner& task_runner, NoSocket);

 private:
  void MarkInvalid(const Error& error);

  const ClockNowFunctionPtr now_;
  TaskRunner& task_runner_;
  IPEndpoint local_endpoint_;
  std::unique_ptr<UdpSocket> socket_;
  SocketState socket_state_ = SocketState::kStarting;
  SocketSubscriber* socket_subscriber_ = nullptr;
  StatisticsCollector* statistics_collector_ = nullptr;
  PacketConsumer* packet_consumer_ = nullptr;
  IPEndpoint remote_endpoint_;
};

}  // namespace pelo::streaming::cast
