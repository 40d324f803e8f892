/*
 * Gives each thread its own set of sender values, so reading and writing them needs no lock.
 */
#include "sender/native/thread_values.h"

namespace pelo {

thread_local constinit streaming::IPEndpoint receiver_endpoint;
thread_local constinit streaming::Clock::time_point last_received_udp;
thread_local constinit std::uint64_t udp_send_errors = 0;
// Not constinit like the others: the map is constructed at run time in each thread.
thread_local std::unordered_map<std::uint32_t, std::int32_t> receiver_playout_delay_ms;

void NoteReceiverPlayoutDelay(std::uint32_t ssrc, std::int32_t milliseconds) {
  receiver_playout_delay_ms[ssrc] = milliseconds;
}

}  // namespace pelo
