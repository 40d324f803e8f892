/*
 * Ties a session's UDP socket to two optional listeners: a subscriber that hears of state changes
 * and a consumer that gets incoming datagrams. The state begins as starting, becomes ready in
 * OnBound and invalid on a lasting error, and never leaves invalid again. Outgoing packets reach
 * the socket only in the ready state and once a remote port is set.
 */
#include "sender/native/streaming/environment.h"

#include "sender/native/streaming/logging.h"

namespace pelo::streaming::cast {

Environment::Environment(ClockNowFunctionPtr now, TaskRunner& task_runner,
                         const IPEndpoint& local_endpoint)
    : now_(now), task_runner_(task_runner), local_endpoint_(local_endpoint) {
  ErrorOr<std::unique_ptr<UdpSocket>> created = UdpSocket::Create(task_runner_, this, local_endpoint);
  if (created.is_error()) {
    PELO_LOG_ERROR << "Unable to create a UDP socket bound to " << local_endpoint << ": "
                   << created.error();
    // No subscriber can be attached during construction, so this failure shows only through
    // socket_state().
    socket_state_ = SocketState::kInvalid;
    return;
  }
  socket_ = std::move(created).value();
  // Called after socket_ is stored, so a callback made from inside Bind already finds the socket
  // in place.
  socket_->Bind();
}

Environment::Environment(ClockNowFunctionPtr now, TaskRunner& task_runner, NoSocket)
    : now_(now), task_runner_(task_runner), socket_state_(SocketState::kInvalid) {}

Environment::~Environment() = default;

IPEndpoint Environment::GetBoundLocalEndpoint() const {
  return socket_ ? socket_->GetLocalEndpoint() : local_endpoint_;
}

void Environment::SendPacket(std::span<const std::uint8_t> packet) {
  if (!socket_ || socket_state_ != SocketState::kReady || remote_endpoint_.port == 0) return;
  socket_->SendMessage(packet, remote_endpoint_);
}

void Environment::SendPackets(std::span<const std::span<const std::uint8_t>> packets) {
  // Goes through the virtual SendPacket, so a subclass without a socket sees each packet; the base
  // version drops them.
  if (!socket_) {
    for (const std::span<const std::uint8_t> packet : packets) SendPacket(packet);
    return;
  }
  if (socket_state_ != SocketState::kReady || remote_endpoint_.port == 0) return;
  socket_->SendMessages(packets, remote_endpoint_);
}

void Environment::SetSendBufferSize(std::size_t bytes) {
  if (socket_) socket_->SetSendBufferSize(bytes);
}

void Environment::SetReceiveBufferSize(std::size_t bytes) {
  if (socket_) socket_->SetReceiveBufferSize(bytes);
}

void Environment::SetDscp(UdpSocket::DscpMode mode) {
  if (socket_) socket_->SetDscp(mode);
}

void Environment::OnBound(UdpSocket*) {
  // A bind reported after a failure must not revive the session.
  if (socket_state_ == SocketState::kInvalid) return;
  socket_state_ = SocketState::kReady;
  if (socket_subscriber_) socket_subscriber_->OnSocketReady();
}

void Environment::OnError(UdpSocket*, const Error& error) {
  // A transient error leaves the state ready, so later packets are still sent.
  if (error.code() == Error::Code::kNone || error.code() == Error::Code::kTransient) return;
  MarkInvalid(error);
}

void Environment::OnSendError(UdpSocket* socket, const Error& error) { OnError(socket, error); }

void Environment::OnRead(UdpSocket* socket, ErrorOr<UdpPacket> packet) {
  if (packet.is_error()) {
    OnError(socket, packet.error());
    return;
  }
  // Without a consumer the datagram is discarded, not queued. The arrival time is read at delivery
  // to this method.
  if (!packet_consumer_) return;
  UdpPacket& datagram = packet.value();
  packet_consumer_->OnReceivedPacket(datagram.source, now_(), std::move(datagram.bytes));
}

void Environment::MarkInvalid(const Error& error) {
  // Set before the call, so that a subscriber asking for socket_state() already sees the failure.
  socket_state_ = SocketState::kInvalid;
  if (socket_subscriber_) socket_subscriber_->OnSocketInvalid(error);
}

}  // namespace pelo::streaming::cast
