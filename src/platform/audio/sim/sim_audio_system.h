#pragma once
// Scripted outputs for tests: devices, changes, latencies, set-up failures and
// synthetic sound fed by the test. Thread-safe.
#include <map>
#include <mutex>

#include "platform/audio/audio_system.h"

namespace pelorin::audio {

class SimAudioSystem final : public AudioSystem {
 public:
  struct Device {
    std::string name;
    std::optional<float> volume = 1.0f;  // nothing: unreadable
    bool settable = true;
    bool hasMute = true;
    std::optional<bool> muted = false;  // nothing: unreadable
    std::optional<std::int64_t> latency = 0;
    bool announces = true;  // false: volume and mute listeners are never told
    bool airPlay = false;   // carries the AirPlay marker
    int outputStreams = 1;
  };

  SimAudioSystem();
  ~SimAudioSystem() override;

  // Script.
  DeviceId addDevice(Device device);
  void removeDevice(DeviceId id);
  // Changes as the user would make them; listeners are told.
  void userSetDefault(std::optional<DeviceId> id);
  void userSetVolume(DeviceId id, float volume);
  void userSetMuted(DeviceId id, bool muted);
  // The step that fails at the next makeTap / Tap::start.
  void failAt(std::optional<TapFailure> failure);
  void setTapFormat(AudioFormat format);
  void setHostNanos(std::int64_t nanos);
  // Hands PCM to the running tap, through its queue; false without one.
  bool feed(const PcmPayload& pcm, std::optional<std::int64_t> hostNanos);
  // Writes made through setVolume / setMuted, in order.
  struct Write {
    DeviceId device;
    std::optional<float> volume;
    std::optional<bool> muted;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes() const;
  std::optional<Device> device(DeviceId id) const;
  bool tapRunning() const;
  std::optional<bool> tapMutesMac() const;
  std::size_t listenerCount() const;

  std::vector<OutputDevice> outputs() override;
  std::optional<DeviceId> defaultOutput() override;
  bool setDefaultOutput(DeviceId device) override;
  std::optional<float> volume(DeviceId device) override;
  bool volumeSettable(DeviceId device) override;
  bool setVolume(DeviceId device, float volume) override;
  bool hasMute(DeviceId device) override;
  std::optional<bool> muted(DeviceId device) override;
  bool setMuted(DeviceId device, bool muted) override;
  std::optional<std::int64_t> outputLatency(DeviceId device) override;
  std::optional<ListenerId> listenDefaultOutput(Poster post, Task changed) override;
  std::optional<ListenerId> listenVolume(DeviceId device, Poster post, Task changed) override;
  std::optional<ListenerId> listenMute(DeviceId device, Poster post, Task changed) override;
  void removeListener(ListenerId id) override;
  TapResult makeTap(bool muteMac, Poster post, AudioHandler onAudio) override;
  // The same as a tap without muteMac: feed() reaches it.
  TapResult recordDefaultOutput(Poster post, AudioHandler onAudio) override;
  std::int64_t hostNanos() override;

 private:
  enum class Topic { defaultOutput, volume, mute };
  struct Listener {
    Topic topic;
    DeviceId device;
    Poster post;
    Task changed;
  };
  struct TapState;
  class SimTap;

  std::optional<ListenerId> addListener(Topic topic, DeviceId device, Poster post, Task changed);
  void notify(std::unique_lock<std::mutex>& lock, Topic topic, DeviceId device);

  mutable std::mutex mutex_;
  std::map<DeviceId, Device> devices_;
  DeviceId nextId_ = 1;
  std::optional<DeviceId> default_;
  std::map<ListenerId, Listener> listeners_;
  ListenerId nextListener_ = 1;
  std::optional<TapFailure> failure_;
  AudioFormat tapFormat_ = AudioFormat::standard(48000, 2);
  std::int64_t hostNanos_ = 0;
  std::vector<Write> writes_;
  std::shared_ptr<TapState> tap_;
};

}  // namespace pelorin::audio
