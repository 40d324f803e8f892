#pragma once
// The configuration of one negotiated stream, as its frame sender gets it.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "sender/native/streaming/rtp_defs.h"

namespace pelo::streaming::cast {

struct SessionConfig {
  Ssrc sender_ssrc = 0;
  Ssrc receiver_ssrc = 0;
  int rtp_timebase = 0;  // ticks per second: 90000 video, 48000 audio
  int channels = 0;
  std::chrono::milliseconds target_playout_delay{0};
  std::array<std::uint8_t, 16> aes_secret_key{};
  std::array<std::uint8_t, 16> aes_iv_mask{};
  bool is_pli_enabled = true;
  StreamType stream_type = StreamType::kUnknown;
  // Lets a picture-loss indication through while a key frame older than this
  // is still unacknowledged.
  std::optional<std::chrono::milliseconds> key_frame_timeout;
  // Limit of the media in flight; without it a round-trip rule applies.
  std::optional<std::chrono::milliseconds> max_in_flight_duration;

  // Both SSRCs set and different, positive timebase, channels and playout
  // delay, and neither the key nor the mask all zero.
  bool IsValid() const {
    const std::array<std::uint8_t, 16> zero{};
    return sender_ssrc != 0 && receiver_ssrc != 0 && sender_ssrc != receiver_ssrc &&
           rtp_timebase > 0 && channels > 0 && target_playout_delay.count() > 0 &&
           aes_secret_key != zero && aes_iv_mask != zero;
  }
};

}  // namespace pelo::streaming::cast
