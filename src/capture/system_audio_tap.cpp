/*
 * Taps the system's sound, scales it by a gain that follows the Mac's output volume, and hands
 * each payload on with a presentation time in microseconds. Payloads are posted to the caller's
 * queue and end in `deliver`. Volume work runs on the tap's own queue, where listeners and a
 * repeating poll both lead to `volumeChanged`. The two sides meet in the gain, its change time and
 * the output delay, all under `lock_`. `start` sets up that following before the tap runs; `stop`
 * undoes it and gives back the recorded device levels.
 */
#include "capture/system_audio_tap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/localized.h"

namespace pelorin {
namespace {

constexpr double kGlideSeconds = 0.03;
// With start and target both at or above this, the samples are not multiplied at all.
constexpr float kUntouched = 0.999f;
constexpr float kLevelTolerance = 0.001f;

// Cuts the line at 511 characters. The values pass through C varargs, so their types must match
// the pattern.
std::string format(const char* pattern, auto... values) {
  char line[512];
  std::snprintf(line, sizeof line, pattern, values...);
  return line;
}

}  // namespace

// The base is built first, so `step` is still whole when the message reads it; only then is it
// moved.
SystemAudioTap::TapError::TapError(std::string step, std::int32_t status)
    : std::runtime_error("unavailable(" + step + ", " + std::to_string(status) + ")"),
      step_(std::move(step)),
      status_(status) {}

// The tap must be held by a shared_ptr: its callbacks come from `weak_from_this()`, which is empty
// otherwise, and they would do nothing.
std::shared_ptr<SystemAudioTap> SystemAudioTap::make(audio::AudioSystem& system, base::SerialQueue& queue,
                                                     bool traceVolume, Scheduler scheduler) {
  return std::shared_ptr<SystemAudioTap>(new SystemAudioTap(system, queue, traceVolume, std::move(scheduler)));
}

SystemAudioTap::SystemAudioTap(audio::AudioSystem& system, base::SerialQueue& queue, bool traceVolume,
                               Scheduler scheduler)
    : system_(system),
      queue_(queue),
      traceVolume_(traceVolume),
      volumeQueue_(std::make_shared<base::SerialQueue>(kVolumeQueueLabel)),
      scheduler_(std::move(scheduler)) {
  // `pollTick` reads the volume queue's state without a lock, so a scheduler passed in must run
  // its tasks in step with that queue.
  if (!scheduler_) {
    base::SerialQueue* volume = volumeQueue_.get();
    scheduler_ = [volume](base::Duration delay, std::function<void()> task) {
      volume->asyncAfter(delay, std::move(task));
    };
  }
}

// Weak pointers to the tap have expired by now, so callbacks still queued do nothing; `stop` works
// through `this` and waits for its cleanup.
SystemAudioTap::~SystemAudioTap() { stop(); }

audio::AudioSystem::Poster SystemAudioTap::volumePoster() {
  std::weak_ptr<base::SerialQueue> weak = volumeQueue_;
  return [weak](audio::AudioSystem::Task task) {
    if (auto volume = weak.lock()) volume->async(std::move(task));
  };
}

// Throws TapError after undoing what was set up. `stop` is final: `stopped_` is not cleared here.
void SystemAudioTap::start(bool muteMac) {
  std::weak_ptr<SystemAudioTap> weak = weak_from_this();
  base::SerialQueue* audioQueue = &queue_;
  auto made = system_.makeTap(
      muteMac, [audioQueue](audio::AudioSystem::Task task) { audioQueue->async(std::move(task)); },
      [weak](const audio::PcmPayload& pcm, std::optional<std::int64_t> hostNanos) {
        if (auto self = weak.lock()) self->deliver(pcm, hostNanos);
      });
  if (made.failure || !made.tap) {
    stop();
    audio::TapFailure failure = made.failure.value_or(audio::TapFailure{"tap", 0});
    throw TapError(failure.step, failure.status);
  }
  std::shared_ptr<audio::AudioSystem::Tap> tap = std::move(made.tap);
  {
    // Stored before the checks below, so that `stop` finds the tap on a failure too.
    std::lock_guard guard(tapMutex_);
    tap_ = tap;
  }
  if (!tap->format().isValid()) {
    stop();
    throw TapError("format", 0);
  }
  // Set before the tap starts, since `deliver` drops payloads while there is no format.
  format_ = tap->format();

  if (muteMac) {
    // Waits, so the level is on record before the tap runs and before a later `setMacLevel`
    // changes it.
    if (auto device = system_.defaultOutput(); device && *device != 0) {
      volumeQueue_->sync([&] { remember(*device); });
    }
  }
  // Before the tap starts, so the first payload already finds the current gain and output delay.
  followVolume();
  if (stopped_) return;  // stopped meanwhile, by a level callback
  if (auto failure = tap->start()) {
    stop();
    throw TapError(failure->step, failure->status);
  }
}

void SystemAudioTap::stop() {
  // Set first: a `setMacLevel` still queued then either sees it and gives up, or has run already
  // and is undone below.
  stopped_ = true;
  auto undo = [this] {
    following_ = false;
    ++pollGeneration_;  // the pending poll tick ends
    removeListeners();
    giveBackLevels();
  };
  // `onLevel` runs on the volume queue and may call `stop`; waiting there for the same queue would
  // deadlock.
  if (volumeQueue_->isCurrent()) {
    undo();
  } else {
    volumeQueue_->sync(undo);
  }
  std::shared_ptr<audio::AudioSystem::Tap> tap;
  {
    // Moved out under the mutex, stopped outside it. A second `stop` finds nothing left to stop.
    std::lock_guard guard(tapMutex_);
    tap = std::move(tap_);
  }
  if (tap) tap->stop();
}

void SystemAudioTap::setAppliesVolume(bool applies) {
  std::weak_ptr<SystemAudioTap> weak = weak_from_this();
  volumeQueue_->async([weak, applies] {
    auto self = weak.lock();
    if (!self || applies == self->appliesVolume_) return;
    self->appliesVolume_ = applies;
    if (self->following_) self->volumeChanged();
  });
}

void SystemAudioTap::setMacLevel(const MacVolume& level) {
  std::weak_ptr<SystemAudioTap> weak = weak_from_this();
  volumeQueue_->async([weak, level] {
    auto self = weak.lock();
    // A level set after stop would never be given back.
    if (!self || self->stopped_) return;
    audio::AudioSystem& system = self->system_;
    auto device = system.defaultOutput();
    // A level meant for a certain device is dropped once the output has moved elsewhere; device 0
    // fits whichever is current.
    if (!device || *device == 0 || (level.device != 0 && level.device != *device)) return;
    self->remember(*device);
    if (auto volume = system.volume(*device); volume && std::fabs(*volume - level.volume) > kLevelTolerance) {
      system.setVolume(*device, level.volume);
    }
    if (system.muted(*device).value_or(false) != level.muted && system.hasMute(*device)) {
      system.setMuted(*device, level.muted);
    }
  });
}

MacVolume SystemAudioTap::outputLevel(audio::AudioSystem& system) {
  auto device = system.defaultOutput();
  if (!device || *device == 0) return MacVolume{1.0f, false, 0, false};
  bool muted = system.muted(*device).value_or(false);
  auto volume = system.volume(*device);
  // A device without a readable volume counts as full volume, but its mute still holds.
  if (!volume) return MacVolume{1.0f, muted, *device, false};
  return MacVolume{*volume, muted, *device, system.volumeSettable(*device)};
}

// Moves the gain by at most 1/glideFrames per frame and returns where it ended. From 1 to 0.5 with
// glideFrames 4, the frames get 0.75, 0.5, 0.5 and so on.
float SystemAudioTap::glide(const std::vector<GlideBuffer>& buffers, std::uint32_t frames, float from, float to,
                            std::uint32_t glideFrames) {
  const double step = 1.0 / std::max<std::uint32_t>(glideFrames, 1);
  float reached = from;
  for (const GlideBuffer& buffer : buffers) {
    // Each buffer starts again at `from`, so separate channel buffers get the same ramp.
    double gain = from;
    float* sample = buffer.data;
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      gain += std::clamp(static_cast<double>(to) - gain, -step, step);
      for (int channel = 0; channel < buffer.channels; ++channel) *sample++ *= static_cast<float>(gain);
    }
    reached = static_cast<float>(gain);
  }
  return reached;
}

void SystemAudioTap::deliver(const audio::PcmPayload& pcm, std::optional<std::int64_t> hostNanos) {
  if (stopped_ || !format_ || !onAudio) return;
  if (pcm.buffers.empty()) return;
  const std::size_t bytes = pcm.buffers.front().size();
  const std::uint32_t bytesPerFrame = format_->bytesPerFrame;
  if (bytes == 0 || bytesPerFrame == 0 || bytesPerFrame > bytes) return;
  const auto frames = static_cast<std::uint32_t>(bytes / bytesPerFrame);
  auto buffer = audio::PcmBuffer::make(*format_, frames);
  if (!buffer) return;
  buffer->frameLength = frames;

  float target;
  std::optional<std::int64_t> changedAt;
  {
    // Copied out, so the volume queue never waits for the sample work below.
    std::lock_guard guard(lock_);
    target = gain_;
    changedAt = changedAt_;
  }

  std::vector<GlideBuffer> destinations;
  const int channelsPerBuffer = format_->interleaved ? format_->channelCount : 1;
  for (std::size_t i = 0; i < buffer->channels.size() && i < pcm.buffers.size(); ++i) {
    auto& destination = buffer->channels[i];
    std::memcpy(destination.data(), pcm.buffers[i].data(), std::min(destination.size(), pcm.buffers[i].size()));
    // The float view is read only by `glide`, which runs for float32 samples alone.
    destinations.push_back({reinterpret_cast<float*>(destination.data()), channelsPerBuffer});
  }

  // The first payload has no earlier gain and starts at the target, without a ramp.
  const float start = applied_.value_or(target);
  if (format_->sampleType == audio::SampleType::float32 && (start < kUntouched || target < kUntouched)) {
    const auto glideFrames = static_cast<std::uint32_t>(format_->sampleRate * kGlideSeconds);
    // The ramp carries over payloads. At 48,000 Hz glideFrames is 1440: going from 1 to 0.25 takes
    // 1080 frames, so a 512-frame payload ends near 0.644 and the next goes on from there.
    applied_ = glide(destinations, frames, start, target, glideFrames);
  } else {
    applied_ = target;
  }

  const std::int64_t host = hostNanos.value_or(system_.hostNanos());
  std::int64_t delay;
  {
    std::lock_guard guard(lock_);
    delay = outputDelay_;
  }
  // Host nanoseconds become microseconds, then the device's latency is added: 5,000,000,000 ns
  // with a delay of 200 gives 5,000,200.
  const std::int64_t presentation = host / 1000 + delay;

  if (traceVolume_ && appliedTarget_ && *appliedTarget_ != target && changedAt) {
    const std::int64_t now = system_.hostNanos();
    const double sinceChange = static_cast<double>(now - std::min(*changedAt, now)) / 1e6;
    const double stamped = static_cast<double>(presentation - now / 1000) / 1e3;
    base::log(format(
        "Orvanta son : volume → gain %.3f, appliqué %.1f ms après le changement, sur un son daté %+.1f ms "
        "(joué à la TV ce délai + le retard de lecture)",
        static_cast<double>(target), sinceChange, stamped));
  }
  appliedTarget_ = target;
  onAudio(*buffer, presentation);
}

std::optional<SystemAudioTap::Listener> SystemAudioTap::listen(audio::DeviceId object, const std::string& address,
                                                               std::function<void()> callback) {
  std::weak_ptr<SystemAudioTap> weak = weak_from_this();
  // A notification already queued when following ends is dropped here. The locked pointer also
  // keeps `this`, held bare by the callbacks, alive during the call.
  auto guarded = [weak, callback = std::move(callback)] {
    auto self = weak.lock();
    if (self && self->following_) callback();
  };
  std::optional<audio::AudioSystem::ListenerId> id;
  if (address == "default-output") {
    id = system_.listenDefaultOutput(volumePoster(), guarded);
  } else if (address == "volume") {
    id = system_.listenVolume(object, volumePoster(), guarded);
  } else {
    id = system_.listenMute(object, volumePoster(), guarded);
  }
  if (!id) return std::nullopt;
  return Listener{object, address, *id};
}

void SystemAudioTap::followVolume() {
  volumeQueue_->sync([this] {
    if (stopped_) return;
    // Set before the listeners are added, as `listen` drops notifications while it is false.
    following_ = true;
    systemListener_ = listen(0, "default-output", [this] { outputChanged(); });
    outputChanged();
    const std::uint64_t generation = ++pollGeneration_;
    std::weak_ptr<SystemAudioTap> weak = weak_from_this();
    scheduler_(kPollInterval, [weak, generation] {
      if (auto self = weak.lock()) self->pollTick(generation);
    });
  });
}

// Catches changes no listener reported. A tick with an old generation ends its chain: started with
// 1, it stops once `stop` has made it 2.
void SystemAudioTap::pollTick(std::uint64_t generation) {
  if (!following_ || generation != pollGeneration_) return;
  volumeChanged();
  audio::DeviceId device = system_.defaultOutput().value_or(0);
  if (device != outputDevice_) updateOutputDelay(device);
  std::weak_ptr<SystemAudioTap> weak = weak_from_this();
  scheduler_(kPollInterval, [weak, generation] {
    if (auto self = weak.lock()) self->pollTick(generation);
  });
}

void SystemAudioTap::updateOutputDelay(audio::DeviceId device) {
  outputDevice_ = device;
  std::int64_t latency = device == 0 ? 0 : system_.outputLatency(device).value_or(0);
  // An unknown latency counts as 0.
  latency = std::clamp<std::int64_t>(latency, 0, kMaxOutputDelayMicros);
  std::lock_guard guard(lock_);
  outputDelay_ = latency;
}

void SystemAudioTap::outputChanged() {
  // The old device's listeners go first, so they neither pile up nor report a device no longer in
  // use.
  for (const Listener& listener : deviceListeners_) system_.removeListener(listener.id);
  deviceListeners_.clear();
  audio::DeviceId device = system_.defaultOutput().value_or(0);
  if (device != 0) {
    for (const char* address : {"volume", "mute"}) {
      if (auto listener = listen(device, address, [this] { volumeChanged(); })) deviceListeners_.push_back(*listener);
    }
  }
  if (device != outputDevice_) updateOutputDelay(device);
  volumeChanged();
}

void SystemAudioTap::volumeChanged() {
  const MacVolume level = outputLevel(system_);
  float target = 1.0f;
  // The gain is the square of the volume: 0.5 gives 0.25.
  if (appliesVolume_) target = level.muted ? 0.0f : std::min(level.volume * level.volume, 1.0f);
  {
    std::lock_guard guard(lock_);
    // The change time moves only with the gain, so polls that find nothing new leave it alone.
    if (target != gain_) {
      gain_ = target;
      changedAt_ = system_.hostNanos();
    }
  }
  // Without this, each poll would report the same level again.
  if (reported_ == level) return;
  reported_ = level;
  if (traceVolume_) {
    base::log(format(L("Orvanta son : volume du Mac %.3f%s, gain dans le son %.3f").c_str(), static_cast<double>(level.volume),
                     level.muted ? " (coupé)" : "", static_cast<double>(target)));
  }
  if (onLevel) onLevel(level);
}

void SystemAudioTap::remember(audio::DeviceId device) {
  // The first reading wins: with 0.8 recorded and 0.3 set later, `stop` gives back 0.8.
  if (restoreLevels_.contains(device)) return;
  auto volume = system_.volume(device);
  if (!volume) return;
  restoreLevels_[device] = MacVolume{*volume, system_.muted(device).value_or(false), device, true};
}

void SystemAudioTap::giveBackLevels() {
  for (const auto& [device, level] : restoreLevels_) {
    if (auto volume = system_.volume(device); volume && *volume != level.volume) system_.setVolume(device, level.volume);
    // Where the mute cannot be read now, it is written only if the device was muted before.
    if (auto muted = system_.muted(device)) {
      if (*muted != level.muted) system_.setMuted(device, level.muted);
    } else if (level.muted && system_.hasMute(device)) {
      system_.setMuted(device, true);
    }
  }
  restoreLevels_.clear();
}

void SystemAudioTap::removeListeners() {
  if (systemListener_) system_.removeListener(systemListener_->id);
  systemListener_.reset();
  for (const Listener& listener : deviceListeners_) system_.removeListener(listener.id);
  deviceListeners_.clear();
}

}  // namespace pelorin
