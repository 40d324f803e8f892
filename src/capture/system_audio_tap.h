#pragma once
// Captures every other program's sound for the TV stream, stamped with the
// time this computer's output would have played it. On the way it can apply
// the output volume as a gain (30 ms glide), follow the default output (its
// volume, mute, latency and switches), set the output level when the TV's
// volume keys ask, and give back every level it changed when it stops.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/serial_queue.h"
#include "base/time.h"
#include "capture/mac_volume.h"
#include "platform/audio/audio_system.h"
#include "platform/audio/pcm.h"

namespace pelorin {

class SystemAudioTap final : public std::enable_shared_from_this<SystemAudioTap> {
 public:
  // unavailable(step, status): the set-up step that failed and its status.
  class TapError : public std::runtime_error {
   public:
    TapError(std::string step, std::int32_t status);
    const std::string& step() const { return step_; }
    std::int32_t status() const { return status_; }

   private:
    std::string step_;
    std::int32_t status_;
  };

  // One registered listener, kept to remove exactly what we added.
  struct Listener {
    audio::DeviceId object = 0;  // 0: the system (default output changes)
    std::string address;         // "default-output", "volume" or "mute"
    audio::AudioSystem::ListenerId id = 0;
  };

  // Runs a task on the volume queue after a delay; tests pass a virtual one.
  using Scheduler = std::function<void(base::Duration delay, std::function<void()> task)>;

  static constexpr const char* kVolumeQueueLabel = "app.pelorin.audio.volume";
  static constexpr base::Duration kPollInterval = std::chrono::seconds(1);
  static constexpr std::int64_t kMaxOutputDelayMicros = 500'000;

  // `queue`: the capture's audio queue, where sound is delivered.
  // `traceVolume`: "diagnosticsEnabled", read once by the caller.
  static std::shared_ptr<SystemAudioTap> make(audio::AudioSystem& system, base::SerialQueue& queue,
                                              bool traceVolume, Scheduler scheduler = {});
  ~SystemAudioTap();
  SystemAudioTap(const SystemAudioTap&) = delete;
  SystemAudioTap& operator=(const SystemAudioTap&) = delete;

  // Set before start. onAudio runs on the audio queue, onLevel on the volume queue.
  std::function<void(const audio::PcmBuffer& buffer, std::int64_t presentationMicros)> onAudio;
  std::function<void(const MacVolume& level)> onLevel;

  // Main thread. Throws TapError; a failure leaves nothing behind.
  void start(bool muteMac);
  // Undoes start and gives back every level changed; safe twice, after a
  // partial start and from the volume queue.
  void stop();
  void setAppliesVolume(bool applies);
  void setMacLevel(const MacVolume& level);

  base::SerialQueue& volumeQueue() { return *volumeQueue_; }

  // The default output's level; volume 1 and not settable when unknown.
  static MacVolume outputLevel(audio::AudioSystem& system);
  // Gain ramp over interleaved float buffers (data, channels per frame): at
  // most 1/glideFrames per frame toward `to`; answers the gain reached.
  struct GlideBuffer {
    float* data;
    int channels;
  };
  static float glide(const std::vector<GlideBuffer>& buffers, std::uint32_t frames, float from, float to,
                     std::uint32_t glideFrames);

 private:
  SystemAudioTap(audio::AudioSystem& system, base::SerialQueue& queue, bool traceVolume, Scheduler scheduler);

  void deliver(const audio::PcmPayload& pcm, std::optional<std::int64_t> hostNanos);
  void followVolume();
  void volumeChanged();
  void outputChanged();
  void pollTick(std::uint64_t generation);
  void updateOutputDelay(audio::DeviceId device);
  std::optional<Listener> listen(audio::DeviceId object, const std::string& address, std::function<void()> callback);
  void remember(audio::DeviceId device);
  void giveBackLevels();
  void removeListeners();
  audio::AudioSystem::Poster volumePoster();

  audio::AudioSystem& system_;
  base::SerialQueue& queue_;
  const bool traceVolume_;
  std::shared_ptr<base::SerialQueue> volumeQueue_;  // posters hold it weakly
  Scheduler scheduler_;

  std::mutex tapMutex_;  // stop may run on the volume queue
  std::shared_ptr<audio::AudioSystem::Tap> tap_;  // shared: a stop from the volume queue may run during start
  std::optional<audio::AudioFormat> format_;  // set in start, before any delivery
  std::atomic<bool> stopped_ = false;

  std::mutex lock_;  // guards gain_, changedAt_, outputDelay_
  float gain_ = 1.0f;
  std::optional<std::int64_t> changedAt_;  // host ns
  std::int64_t outputDelay_ = 0;           // µs

  // Audio queue only.
  std::optional<float> applied_;
  std::optional<float> appliedTarget_;

  // Volume queue only.
  std::optional<Listener> systemListener_;
  std::vector<Listener> deviceListeners_;
  bool appliesVolume_ = true;
  std::optional<MacVolume> reported_;
  std::map<audio::DeviceId, MacVolume> restoreLevels_;
  audio::DeviceId outputDevice_ = 0;
  bool following_ = false;
  std::uint64_t pollGeneration_ = 0;
};

}  // namespace pelorin
