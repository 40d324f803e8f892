#pragma once
// This computer's sound outputs and system sound capture, as the sound tap and
// AirPlay sound routing see them. Device id = the sound server's output index
// + 1, so 0 never names a device and keeps the meaning "the default output".
// Backends: pulse/ (PulseAudio) and sim/ (tests).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/pcm.h"

namespace pelorin::audio {

using DeviceId = std::uint32_t;

struct OutputDevice {
  DeviceId id = 0;
  std::string name;
  std::string uid;
  bool airPlay = false;
  int outputStreams = 0;
  bool operator==(const OutputDevice&) const = default;
};

// Why a tap could not be made: the set-up step ("tap", "format", "output",
// "aggregate", "ioproc", "start") and the sound server's status.
struct TapFailure {
  std::string step;
  std::int32_t status = 0;
};

class AudioSystem {
 public:
  using Task = std::function<void()>;
  // Hands a task to the queue it must run on (a SerialQueue, the main queue).
  using Poster = std::function<void(Task)>;
  using ListenerId = std::uint64_t;  // 0 is never valid
  // Captured PCM in the tap's format and the host time of its first sample in
  // nanoseconds (nothing when the server gave no timing).
  using AudioHandler = std::function<void(const PcmPayload& pcm, std::optional<std::int64_t> hostNanos)>;

  // A system sound capture, made but not yet running.
  class Tap {
   public:
    virtual ~Tap() = default;
    virtual const AudioFormat& format() const = 0;
    // Nothing, or the "start" failure.
    virtual std::optional<TapFailure> start() = 0;
    // Undoes everything; safe twice and before start. No handler call once
    // it returns.
    virtual void stop() = 0;
  };

  virtual ~AudioSystem() = default;

  virtual std::vector<OutputDevice> outputs() = 0;
  // Nothing on error or without any output.
  virtual std::optional<DeviceId> defaultOutput() = 0;
  virtual bool setDefaultOutput(DeviceId device) = 0;

  // Slider position (may exceed 1); nothing when unreadable.
  virtual std::optional<float> volume(DeviceId device) = 0;
  virtual bool volumeSettable(DeviceId device) = 0;
  virtual bool setVolume(DeviceId device, float volume) = 0;
  virtual bool hasMute(DeviceId device) = 0;
  virtual std::optional<bool> muted(DeviceId device) = 0;
  virtual bool setMuted(DeviceId device, bool muted) = 0;
  // Output latency in µs; nothing when unreadable.
  virtual std::optional<std::int64_t> outputLatency(DeviceId device) = 0;

  // `changed` runs through `post` after each change; nothing when the
  // listener cannot be registered. No call once removeListener returned.
  virtual std::optional<ListenerId> listenDefaultOutput(Poster post, Task changed) = 0;
  virtual std::optional<ListenerId> listenVolume(DeviceId device, Poster post, Task changed) = 0;
  virtual std::optional<ListenerId> listenMute(DeviceId device, Poster post, Task changed) = 0;
  virtual void removeListener(ListenerId id) = 0;

  // The sound of every other program. muteMac: the speakers fall silent and
  // the sound is taken before the user's volume; otherwise it is recorded as
  // the default output plays it. Buffers go through `post`.
  struct TapResult {
    std::unique_ptr<Tap> tap;
    std::optional<TapFailure> failure;
  };
  virtual TapResult makeTap(bool muteMac, Poster post, AudioHandler onAudio) = 0;
  // A plain recording of what the default output plays (following it when
  // it changes), in the standard format, for a capture stream's sound.
  virtual TapResult recordDefaultOutput(Poster post, AudioHandler onAudio) = 0;

  // The clock host times are read on, in nanoseconds.
  virtual std::int64_t hostNanos() = 0;
};

}  // namespace pelorin::audio
