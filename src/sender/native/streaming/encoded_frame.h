#pragma once
// One encoded frame as the native sender hands it to a frame sender, and the
// same frame after encryption (which owns its encrypted payload).
#include <chrono>
#include <cstdint>
#include <vector>

#include "sender/native/streaming/clock.h"
#include "sender/native/streaming/rtp_defs.h"

namespace pelo::streaming::cast {

struct FrameMetadata {
  enum class Dependency : std::uint8_t { kUnknown, kDependent, kIndependent, kKeyFrame };

  Dependency dependency = Dependency::kUnknown;
  FrameId frame_id = kNullFrameId;
  FrameId referenced_frame_id = kNullFrameId;
  RtpTimeTicks rtp_timestamp = 0;
  // The sender-clock instant the RTP timestamp stands for (lip-sync pair).
  Clock::time_point reference_time{};
  // Above zero: the target playout delay changes with this frame.
  std::chrono::milliseconds new_playout_delay{0};
  Clock::time_point capture_begin_time{};
  Clock::time_point capture_end_time{};

  bool is_key_frame() const { return dependency == Dependency::kKeyFrame; }
};

struct EncodedFrame : FrameMetadata {
  ByteView data;  // not owned
};

struct EncryptedFrame : FrameMetadata {
  std::vector<std::uint8_t> data;  // owned; its storage is reused frame after frame
};

}  // namespace pelo::streaming::cast
