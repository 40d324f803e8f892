#pragma once
// One encoded frame as the native sender hands it to a frame sender, and the
// same frame after encryption (which owns its encrypted payload).
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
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

// Storage for bytes about to be overwritten: growing it leaves the new
// bytes as they are instead of zeroing them first.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

using PayloadBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

struct EncryptedFrame : FrameMetadata {
  PayloadBytes data;  // owned; its storage is reused frame after frame, never cleared
};

}  // namespace pelo::streaming::cast
