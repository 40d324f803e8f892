/*
 * Keeps a sound system in memory: devices, listeners and one current tap, all under a single
 * mutex. The userSet calls change a device without asking what it permits, while the AudioSystem
 * overrides check that first and record volume and mute changes in writes_; either way notify
 * posts the matching listeners' tasks. For a tap, makeTap creates the shared state, start lets it
 * run, feed posts sound to its handler, and stop ends it for good.
 */
#include "platform/audio/sim/sim_audio_system.h"

namespace pelorin::audio {

// Owned jointly by the system's tap_ and the SimTap, while posted deliveries hold only weak
// references, so one that runs after both let go does nothing.
struct SimAudioSystem::TapState {
  // Held while delivering and while stopping, so no delivery runs once stop
  // returned; recursive because a delivery may end in stop.
  std::recursive_mutex delivery;
  bool muteMac = false;
  // Changed only with both the delivery lock and the system's mutex held, so holding either one is
  // enough to read it.
  bool running = false;
  bool stopped = false;
  Poster post;
  AudioHandler onAudio;
};

// Keeps a plain reference to the system, and its destructor locks the system's mutex through stop,
// so a tap must be destroyed before its system.
class SimAudioSystem::SimTap final : public Tap {
 public:
  SimTap(SimAudioSystem& system, std::shared_ptr<TapState> state, AudioFormat format)
      : system_(system), state_(std::move(state)), format_(format) {}
  ~SimTap() override { stop(); }

  const AudioFormat& format() const override { return format_; }

  std::optional<TapFailure> start() override {
    // The delivery lock comes first, then the mutex, here and in stop. A handler runs with the
    // delivery lock held and may call the system, which takes the mutex; the opposite order here
    // could deadlock with it.
    std::lock_guard delivering(state_->delivery);
    std::lock_guard lock(system_.mutex_);
    if (system_.failure_ && system_.failure_->step == "start") return system_.failure_;
    state_->running = !state_->stopped;
    return std::nullopt;
  }

  void stop() override {
    std::lock_guard delivering(state_->delivery);
    std::lock_guard lock(system_.mutex_);
    state_->running = false;
    state_->stopped = true;
    // A later makeTap may already have replaced tap_, and stopping the older tap must not cut off
    // the newer one.
    if (system_.tap_ == state_) system_.tap_.reset();
  }

 private:
  SimAudioSystem& system_;
  std::shared_ptr<TapState> state_;
  AudioFormat format_;
};

SimAudioSystem::SimAudioSystem() = default;
SimAudioSystem::~SimAudioSystem() = default;

DeviceId SimAudioSystem::addDevice(Device device) {
  std::lock_guard lock(mutex_);
  DeviceId id = nextId_++;
  devices_[id] = std::move(device);
  return id;
}

// Listeners on the removed device stay registered until removeListener; only those on the default
// output are told, and only when this device was the default.
void SimAudioSystem::removeDevice(DeviceId id) {
  std::unique_lock lock(mutex_);
  devices_.erase(id);
  if (default_ == id) {
    default_.reset();
    notify(lock, Topic::defaultOutput, 0);
  }
}

void SimAudioSystem::userSetDefault(std::optional<DeviceId> id) {
  std::unique_lock lock(mutex_);
  default_ = id;
  notify(lock, Topic::defaultOutput, 0);
}

// Ignores settable and adds nothing to writes_, unlike setVolume, so writes_ holds only what came
// through the AudioSystem calls.
void SimAudioSystem::userSetVolume(DeviceId id, float volume) {
  std::unique_lock lock(mutex_);
  if (auto it = devices_.find(id); it != devices_.end()) it->second.volume = volume;
  notify(lock, Topic::volume, id);
}

void SimAudioSystem::userSetMuted(DeviceId id, bool muted) {
  std::unique_lock lock(mutex_);
  if (auto it = devices_.find(id); it != devices_.end()) it->second.muted = muted;
  notify(lock, Topic::mute, id);
}

// A failure whose step is "start" is returned by the tap's start; one with any other step makes
// makeTap fail. It stays in force until replaced, or cleared with nullopt.
void SimAudioSystem::failAt(std::optional<TapFailure> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

void SimAudioSystem::setTapFormat(AudioFormat format) {
  std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

void SimAudioSystem::setHostNanos(std::int64_t nanos) {
  std::lock_guard lock(mutex_);
  hostNanos_ = nanos;
}

// True means the sound was posted, not that the handler got it: the tap may stop before the task
// runs, so running is checked again there. The poster must queue the task, because mutex_ is held
// during the post.
bool SimAudioSystem::feed(const PcmPayload& pcm, std::optional<std::int64_t> hostNanos) {
  std::lock_guard lock(mutex_);
  if (!tap_ || !tap_->running) return false;
  std::weak_ptr<TapState> weak = tap_;
  tap_->post([weak, pcm, hostNanos] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard delivering(state->delivery);
    // The handler may call the system or stop the tap from here; the local reference keeps the
    // state and its lock alive even if the tap is destroyed meanwhile.
    if (state->running) state->onAudio(pcm, hostNanos);
  });
  return true;
}

std::vector<SimAudioSystem::Write> SimAudioSystem::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::optional<SimAudioSystem::Device> SimAudioSystem::device(DeviceId id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

bool SimAudioSystem::tapRunning() const {
  std::lock_guard lock(mutex_);
  return tap_ && tap_->running;
}

std::optional<bool> SimAudioSystem::tapMutesMac() const {
  std::lock_guard lock(mutex_);
  if (!tap_) return std::nullopt;
  return tap_->muteMac;
}

std::size_t SimAudioSystem::listenerCount() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

std::vector<OutputDevice> SimAudioSystem::outputs() {
  std::lock_guard lock(mutex_);
  std::vector<OutputDevice> all;
  for (const auto& [id, device] : devices_) all.push_back({id, device.name, "sim." + std::to_string(id), device.airPlay, device.outputStreams});
  return all;
}

std::optional<DeviceId> SimAudioSystem::defaultOutput() {
  std::lock_guard lock(mutex_);
  return default_;
}

bool SimAudioSystem::setDefaultOutput(DeviceId device) {
  std::unique_lock lock(mutex_);
  if (!devices_.contains(device)) return false;
  default_ = device;
  notify(lock, Topic::defaultOutput, 0);
  return true;
}

std::optional<float> SimAudioSystem::volume(DeviceId device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it == devices_.end() ? std::nullopt : it->second.volume;
}

bool SimAudioSystem::volumeSettable(DeviceId device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second.settable;
}

bool SimAudioSystem::setVolume(DeviceId device, float volume) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.settable) return false;
  it->second.volume = volume;
  writes_.push_back({device, volume, std::nullopt});
  notify(lock, Topic::volume, device);
  return true;
}

bool SimAudioSystem::hasMute(DeviceId device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it != devices_.end() && it->second.hasMute;
}

std::optional<bool> SimAudioSystem::muted(DeviceId device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.hasMute) return std::nullopt;
  return it->second.muted;
}

bool SimAudioSystem::setMuted(DeviceId device, bool muted) {
  std::unique_lock lock(mutex_);
  auto it = devices_.find(device);
  if (it == devices_.end() || !it->second.hasMute) return false;
  it->second.muted = muted;
  writes_.push_back({device, std::nullopt, muted});
  notify(lock, Topic::mute, device);
  return true;
}

std::optional<std::int64_t> SimAudioSystem::outputLatency(DeviceId device) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device);
  return it == devices_.end() ? std::nullopt : it->second.latency;
}

std::optional<AudioSystem::ListenerId> SimAudioSystem::addListener(Topic topic, DeviceId device, Poster post,
                                                                   Task changed) {
  std::lock_guard lock(mutex_);
  // Default output listeners are stored under device 0, the id notify is given for that topic, so
  // no such device need exist.
  if (topic != Topic::defaultOutput && !devices_.contains(device)) return std::nullopt;
  ListenerId id = nextListener_++;
  listeners_[id] = Listener{topic, device, std::move(post), std::move(changed)};
  return id;
}

std::optional<AudioSystem::ListenerId> SimAudioSystem::listenDefaultOutput(Poster post, Task changed) {
  return addListener(Topic::defaultOutput, 0, std::move(post), std::move(changed));
}

std::optional<AudioSystem::ListenerId> SimAudioSystem::listenVolume(DeviceId device, Poster post, Task changed) {
  return addListener(Topic::volume, device, std::move(post), std::move(changed));
}

std::optional<AudioSystem::ListenerId> SimAudioSystem::listenMute(DeviceId device, Poster post, Task changed) {
  return addListener(Topic::mute, device, std::move(post), std::move(changed));
}

void SimAudioSystem::removeListener(ListenerId id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void SimAudioSystem::notify(std::unique_lock<std::mutex>& lock, Topic topic, DeviceId device) {
  // Posted under the lock: once removeListener returned, nothing more is posted.
  (void)lock;
  for (const auto& [id, listener] : listeners_) {
    if (listener.topic != topic || listener.device != device) continue;
    // A device with announces off changes silently, though its new value can still be read;
    // default output changes are posted regardless.
    if (auto it = devices_.find(device); topic != Topic::defaultOutput && it != devices_.end() && !it->second.announces) {
      continue;
    }
    listener.post(listener.changed);
  }
}

AudioSystem::TapResult SimAudioSystem::makeTap(bool muteMac, Poster post, AudioHandler onAudio) {
  std::lock_guard lock(mutex_);
  if (failure_ && failure_->step != "start") return {nullptr, failure_};
  auto state = std::make_shared<TapState>();
  state->muteMac = muteMac;
  state->post = std::move(post);
  state->onAudio = std::move(onAudio);
  // Only the latest tap is fed: one made earlier is posted nothing more, even if it was never
  // stopped.
  tap_ = state;
  return {std::make_unique<SimTap>(*this, state, tapFormat_), std::nullopt};
}

AudioSystem::TapResult SimAudioSystem::recordDefaultOutput(Poster post, AudioHandler onAudio) {
  return makeTap(false, std::move(post), std::move(onAudio));
}

std::int64_t SimAudioSystem::hostNanos() {
  std::lock_guard lock(mutex_);
  return hostNanos_;
}

}  // namespace pelorin::audio
