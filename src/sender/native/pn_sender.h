#pragma once
/* The native streaming sender as the application sees it: one opaque session
 * handle, plain arguments, buffers copied before each call returns, and one
 * callback through which the session reports everything. No exception
 * crosses; bad arguments give a null handle, false or no effect. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pn_sender pn_sender;

/* kind: 0 control message to send (a destination id, b namespace, message
 * the JSON body), 1 streams negotiated, 2 key frame wanted, 3 error that ends
 * the session, 4 telemetry record, 5 failure worth a new attempt, 6 picture
 * format refused (a smaller one may work). Texts are never null and valid
 * only during the call; a and b are empty for kinds other than 0. Always
 * called on the session's sender thread. */
typedef void (*pn_sender_callback)(void* user, int32_t kind, const char* a, const char* b,
                                   const char* message);

typedef struct pn_capture_stats {
  double capture_delivery_p50_ms; /* negative: unknown */
  double capture_delivery_p95_ms;
  double encoder_p50_ms;
  double encoder_p95_ms;
  int32_t frame_rate_cap; /* 0 or less: no cap */
} pn_capture_stats;

typedef struct pn_receiver_limits {
  int32_t max_width;
  int32_t max_height;
  double max_frame_rate; /* not a number when the receiver's denominator is 0 */
  double max_pixels_per_second;
  int32_t max_bit_rate;
  int32_t display_width;
  int32_t display_height;
  int32_t reserved;
} pn_receiver_limits;

/* host: the receiver's numeric IPv4 or IPv6 address. opus and hevc: 0 or 1. */
pn_sender* pn_sender_create_session(const char* host, const char* sender_id, const char* receiver_id,
                                    int32_t width, int32_t height, int32_t frame_rate,
                                    int32_t max_bit_rate, int32_t playout_delay_ms, uint8_t audio,
                                    int32_t opus, int32_t hevc, void* user,
                                    pn_sender_callback callback);
void pn_sender_message(pn_sender* sender, const char* source_id, const char* namespace_,
                       const char* message);
/* Times are microseconds of the host clock (the capture's time stamps). */
void pn_sender_frame(pn_sender* sender, const uint8_t* data, uint64_t length, int64_t pts_us,
                     uint8_t key_frame);
void pn_sender_audio(pn_sender* sender, const uint8_t* data, uint64_t length, int64_t pts_us);
uint8_t pn_sender_can_encode(pn_sender* sender, int64_t pts_us);
void pn_sender_set_playout_delay(pn_sender* sender, int32_t milliseconds);
void pn_sender_set_extra_delay(pn_sender* sender, int32_t milliseconds);
void pn_sender_set_encoder(pn_sender* sender, uint8_t low_latency);
void pn_sender_set_lab_admission_control(pn_sender* sender, uint8_t enabled);
void pn_sender_capture_stats(pn_sender* sender, const pn_capture_stats* stats);
void pn_sender_negotiated(pn_sender* sender, int32_t* frame_rate, int32_t* bit_rate);
uint8_t pn_sender_receiver_limits(pn_sender* sender, pn_receiver_limits* limits);
/* Returns once the session's thread has ended; no callback follows. Never
 * call it from inside the session's own callback. */
void pn_sender_destroy(pn_sender* sender);

#ifdef __cplusplus
}
#endif
