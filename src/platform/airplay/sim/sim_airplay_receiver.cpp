/*
 * Stands in for the system during an AirPlay link by creating a virtual display and by running
 * delayed audio steps on the main queue. Display calls act at once, while the sound steps go
 * through one timer helper and find their data in a shared state when they fire. Dropping the
 * virtual display ends the mirroring but leaves pending sound steps and the remembered device name
 * in place.
 */
#include "platform/airplay/sim/sim_airplay_receiver.h"

#include <vector>

namespace pelorin::platform {

namespace {
constexpr std::uint32_t kAirPlayVendor = 0x6161706C;  // 'aapl'
constexpr std::uint32_t kAirPlayModel = 0x61697270;   // 'airp'
}  // namespace

struct SimAirPlayReceiver::State {
  base::MainQueue& queue;
  std::shared_ptr<DisplayServer> displays;
  std::shared_ptr<audio::AudioSystem> audio;
  SoundDeviceMaker makeSoundDevice;
  std::unique_ptr<VirtualDisplay> tv;
  std::optional<std::string> soundName;
  std::vector<base::MainQueue::TimerId> timers;

  State(base::MainQueue& q, std::shared_ptr<DisplayServer> d, std::shared_ptr<audio::AudioSystem> a,
        SoundDeviceMaker m)
      : queue(q), displays(std::move(d)), audio(std::move(a)), makeSoundDevice(std::move(m)) {}

  // The step gets the state as it is when the timer fires, not when it was scheduled. If the state
  // is gone by then, the step is dropped.
  void later(base::Duration delay, std::function<void(State&)> step) {
    timers.push_back(queue.postAfter(delay, [step = std::move(step), self = weakSelf] {
      if (auto state = self.lock()) step(*state);
    }));
  }
  std::weak_ptr<State> weakSelf;  // timers must not keep the state
};

SimAirPlayReceiver::SimAirPlayReceiver(base::MainQueue& queue, std::shared_ptr<DisplayServer> displays,
                                       std::shared_ptr<audio::AudioSystem> audio, SoundDeviceMaker makeSoundDevice)
    : state_(std::make_shared<State>(queue, std::move(displays), std::move(audio), std::move(makeSoundDevice))) {
  // Set here because a weak pointer to the state exists only once make_shared has returned; a step
  // scheduled before this would find nothing to lock and never run.
  state_->weakSelf = state_;
}

SimAirPlayReceiver::~SimAirPlayReceiver() {
  for (auto id : state_->timers) state_->queue.cancel(id);
}

bool SimAirPlayReceiver::startMirroring(const std::string& name, Kind kind) {
  if (state_->tv) return false;
  VirtualDisplayDescriptor descriptor;
  descriptor.name = name;
  descriptor.vendor = kAirPlayVendor;
  descriptor.product = kAirPlayModel;
  descriptor.serial = kSerial;
  descriptor.maxPixelsWide = 1920;
  descriptor.maxPixelsHigh = 1080;
  // The size in millimetres follows from 110 pixels per inch: 1920 pixels give about 443 mm, 1080
  // about 249 mm.
  descriptor.widthMillimetres = 1920 * 25.4 / 110;
  descriptor.heightMillimetres = 1080 * 25.4 / 110;
  auto tv = state_->displays->createVirtualDisplay(descriptor);
  if (!tv) return false;
  VirtualDisplaySettings settings;
  settings.modes = {{1920, 1080, 60}};
  // The display is still held by the local pointer, so returning here destroys it and leaves the
  // receiver free for another start.
  if (!tv->applySettings(settings) || tv->displayId() == 0) return false;
  const DisplayId id = tv->displayId();
  state_->tv = std::move(tv);
  if (kind == Kind::extended) return true;

  // Mirroring the entire screen: the TV copies the main display.
  std::optional<DisplayId> main;
  if (auto infos = state_->displays->onlineDisplayInfos()) {
    for (const auto& info : *infos) {
      // The TV's own id is skipped, since it cannot mirror itself should the server report it as
      // the main display.
      if (info.main && info.id != id) main = info.id;
    }
  }
  // From here on the display exists, so a missing main display or a refused mirror still counts as
  // started; the TV then stays a desktop of its own.
  if (!main) return true;
  DisplayError error = kDisplaySuccess;
  auto configuration = state_->displays->beginConfiguration(error);
  if (!configuration) return true;
  if (configuration->configureMirror(id, *main) != kDisplaySuccess) {
    configuration->cancel();
    return true;
  }
  configuration->complete(ConfigureOption::forSession);
  return true;
}

void SimAirPlayReceiver::stopMirroring() { state_->tv.reset(); }

void SimAirPlayReceiver::addSoundDevice(const std::string& name, base::Duration delay) {
  state_->later(delay, [name](State& state) {
    // The name is kept only when the maker succeeds, so a failed device leaves the previous one as
    // the target of the switch.
    if (state.makeSoundDevice && state.makeSoundDevice(name)) state.soundName = name;
  });
}

void SimAirPlayReceiver::switchDefaultOutput(base::Duration delay) {
  state_->later(delay, [](State& state) {
    // The name is looked up when the timer fires, so the device step must have run first: a device
    // added after 1 s and a switch after 2 s work, the reverse order finds no name and does
    // nothing.
    if (!state.audio || !state.soundName) return;
    for (const auto& device : state.audio->outputs()) {
      if (device.airPlay && device.name == *state.soundName) {
        state.audio->setDefaultOutput(device.id);
        return;
      }
    }
  });
}

std::optional<DisplayId> SimAirPlayReceiver::tvDisplay() const {
  if (!state_->tv) return std::nullopt;
  return state_->tv->displayId();
}

}  // namespace pelorin::platform
