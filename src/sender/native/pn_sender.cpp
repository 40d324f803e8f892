// The C interface: argument rules and copies at the boundary. No exception
// leaves these functions; a failed copy drops what was being handed in.
#include "sender/native/pn_sender.h"

#include <new>
#include <vector>

#include "sender/native/native_sender.h"
#include "sender/native/pn_sender_options.h"

namespace {

using pelo::SessionOf;

}  // namespace

namespace pelo {

// Backs the exported create function and also takes Options. The sizes, rates and delay are passed
// on without a range check here; null is the only sign of failure, for bad arguments and for a
// failed construction alike.
pn_sender* CreateSession(const char* host, const char* sender_id, const char* receiver_id, int32_t width,
                         int32_t height, int32_t frame_rate, int32_t max_bit_rate, int32_t playout_delay_ms,
                         uint8_t audio, int32_t opus, int32_t hevc, void* user, pn_sender_callback callback,
                         const NativeSender::Options& options) {
  // The codec flags must be exactly 0 or 1, so 2 is refused and not read as true, while audio
  // takes any nonzero value as yes.
  if ((opus != 0 && opus != 1) || (hevc != 0 && hevc != 1) || !host || !sender_id || !receiver_id ||
      !callback) {
    return nullptr;
  }
  try {
    SenderConfig config;
    config.host = host;
    config.sender_id = sender_id;
    config.receiver_id = receiver_id;
    config.width = width;
    config.height = height;
    config.frame_rate = frame_rate;
    config.max_bit_rate = max_bit_rate;
    config.playout_delay_ms = playout_delay_ms;
    config.audio = audio != 0;
    config.video_codec = hevc == 1 ? VideoCodec::kHevc : VideoCodec::kH264;
    config.audio_codec = opus == 1 ? AudioCodec::kOpus : AudioCodec::kAac;
    config.user = user;
    config.callback = callback;
    // The handle is the NativeSender's own address under an opaque type. The caller owns it until
    // pn_sender_destroy; if the constructor throws, new releases the memory itself.
    return reinterpret_cast<pn_sender*>(new NativeSender(std::move(config), options));
  } catch (...) {
    // Out of memory, or no thread for the session: no session.
    return nullptr;
  }
}

}  // namespace pelo

extern "C" {

// C callers get default Options; other values can only be given through CreateSession.
pn_sender* pn_sender_create_session(const char* host, const char* sender_id, const char* receiver_id,
                                    int32_t width, int32_t height, int32_t frame_rate,
                                    int32_t max_bit_rate, int32_t playout_delay_ms, uint8_t audio,
                                    int32_t opus, int32_t hevc, void* user,
                                    pn_sender_callback callback) {
  return pelo::CreateSession(host, sender_id, receiver_id, width, height, frame_rate, max_bit_rate,
                             playout_delay_ms, audio, opus, hevc, user, callback, pelo::NativeSender::Options{});
}

// A null argument drops the message without a sign to the caller, as does any exception while it
// is handed over.
void pn_sender_message(pn_sender* sender, const char* source_id, const char* namespace_,
                       const char* message) {
  if (!sender || !source_id || !namespace_ || !message) return;
  try {
    SessionOf(sender)->Message(source_id, namespace_, message);
  } catch (...) {
  }
}

void pn_sender_frame(pn_sender* sender, const uint8_t* data, uint64_t length, int64_t pts_us,
                     uint8_t key_frame) {
  if (!sender || !data || length == 0) return;
  pelo::NativeSender* session = SessionOf(sender);
  // Checked before the copy, so a wrong length cannot cause a huge allocation or a read far past
  // the buffer. The bound follows from the session's configured size.
  if (length > pelo::NativeSender::FrameBound(session->config().width, session->config().height)) {
    return;
  }
  try {
    // The vector is a copy, so the caller may reuse its buffer as soon as the call returns. When
    // memory runs out this frame is lost and the session goes on.
    session->Frame(std::vector<uint8_t>(data, data + length), pts_us, key_frame != 0);
  } catch (const std::bad_alloc&) {
  }
}

void pn_sender_audio(pn_sender* sender, const uint8_t* data, uint64_t length, int64_t pts_us) {
  // Sound has a fixed bound, independent of the session's format, and is likewise tested before
  // anything is copied.
  if (!sender || !data || length == 0 || length > pelo::NativeSender::kMaxAudioPacket) return;
  try {
    SessionOf(sender)->AudioFrame(std::vector<uint8_t>(data, data + length), pts_us);
  } catch (const std::bad_alloc&) {
  }
}

// A null session answers 0, the same as a session that does not want the frame encoded now.
uint8_t pn_sender_can_encode(pn_sender* sender, int64_t pts_us) {
  return sender && SessionOf(sender)->CanEncode(pts_us) ? 1 : 0;
}

void pn_sender_set_playout_delay(pn_sender* sender, int32_t milliseconds) {
  if (sender) SessionOf(sender)->SetPlayoutDelay(milliseconds);
}

void pn_sender_set_extra_delay(pn_sender* sender, int32_t milliseconds) {
  if (sender) SessionOf(sender)->SetExtraDelay(milliseconds);
}

void pn_sender_set_encoder(pn_sender* sender, uint8_t low_latency) {
  if (sender) SessionOf(sender)->SetEncoder(low_latency != 0);
}

void pn_sender_set_lab_admission_control(pn_sender*, uint8_t) {}

void pn_sender_capture_stats(pn_sender* sender, const pn_capture_stats* stats) {
  if (sender && stats) SessionOf(sender)->SetCaptureStats(*stats);
}

// With a null session neither output is written, so callers should give both a value beforehand.
void pn_sender_negotiated(pn_sender* sender, int32_t* frame_rate, int32_t* bit_rate) {
  if (sender) SessionOf(sender)->Negotiated(frame_rate, bit_rate);
}

// Gives 1 only when the session itself reports success; the null checks come first and leave
// limits untouched.
uint8_t pn_sender_receiver_limits(pn_sender* sender, pn_receiver_limits* limits) {
  return sender && limits && SessionOf(sender)->ReceiverLimits(limits) ? 1 : 0;
}

// Ends the ownership that began with the new in CreateSession. Call it once per handle, with no
// other call on that handle still running or made later, since each of them uses the object
// directly.
void pn_sender_destroy(pn_sender* sender) { delete SessionOf(sender); }

}  // extern "C"
