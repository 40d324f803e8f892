#pragma once
// The C interface's session creation with the native session's options (its
// library clock, host clock and environment reader) given, for tests that run
// a whole session on a virtual clock. Same argument rules and outcome as
// pn_sender_create_session, which calls it with the default options.
#include "sender/native/native_sender.h"
#include "sender/native/pn_sender.h"

namespace pelo {

// The session behind a handle (a handle is its session's address).
inline NativeSender* SessionOf(pn_sender* sender) { return reinterpret_cast<NativeSender*>(sender); }

pn_sender* CreateSession(const char* host, const char* sender_id, const char* receiver_id, int32_t width,
                         int32_t height, int32_t frame_rate, int32_t max_bit_rate, int32_t playout_delay_ms,
                         uint8_t audio, int32_t opus, int32_t hevc, void* user, pn_sender_callback callback,
                         const NativeSender::Options& options);

}  // namespace pelo
