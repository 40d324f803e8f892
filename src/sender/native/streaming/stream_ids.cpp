/*
 * Gives out fixed payload types per media kind and random SSRCs from the range of that kind.
 */
#include "sender/native/streaming/stream_ids.h"

#include <mutex>
#include <random>

namespace pelo::streaming::cast {

int GetPayloadType(VideoCodec) { return 96; }
int GetPayloadType(AudioCodec) { return 127; }

std::uint32_t GenerateSsrc(SsrcKind kind) {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  const bool video = kind == SsrcKind::kVideo;
  std::uniform_int_distribution<std::uint32_t> range(video ? kVideoSsrcMin : kAudioSsrcMin,
                                                     video ? kVideoSsrcMax : kAudioSsrcMax);
  // Drawing a number changes the shared engine, so concurrent callers must take turns.
  std::lock_guard lock(mutex);
  return range(engine);
}

}  // namespace pelo::streaming::cast
