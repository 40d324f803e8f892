#pragma once
// Values of one session's sender thread, shared by the UDP socket, the frame
// senders and the session. Each thread has its own, zero (empty) at thread
// start, so every session starts afresh. Touched on the sender thread only.
#include <cstdint>
#include <unordered_map>

#include "sender/native/streaming/clock.h"
#include "sender/native/streaming/ip_address.h"

namespace pelo {

// The receiver's address and RTP port once its ANSWER was accepted; the UDP
// socket delivers only datagrams from it.
extern thread_local constinit streaming::IPEndpoint receiver_endpoint;
// Library-clock time of the last datagram delivered from the receiver.
extern thread_local constinit streaming::Clock::time_point last_received_udp;
// Failed UDP sends, would-block included.
extern thread_local constinit std::uint64_t udp_send_errors;
// The receiver's playout delay in milliseconds per sender SSRC, from the
// frame senders' checkpoints.
extern thread_local std::unordered_map<std::uint32_t, std::int32_t> receiver_playout_delay_ms;

// Inserts or replaces the receiver's playout delay for `ssrc`.
void NoteReceiverPlayoutDelay(std::uint32_t ssrc, std::int32_t milliseconds);

}  // namespace pelo
