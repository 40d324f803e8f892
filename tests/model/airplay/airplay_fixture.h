#pragma once
// The model's session fixture with an AirPlay TV: a simulated desktop that
// tells what happens to it (completed transactions, virtual displays going
// away), the simulated canvas, sound and capture, and the simulated receiver
// playing the system's side of the mirroring. Everything on the virtual clock.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/extended/extended_fixture.h"
#include "platform/airplay/sim/sim_airplay_receiver.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/canvas/sim/sim_canvas.h"

namespace pelorin::testing {

using platform::DisplayId;

// The simulated desktop, reporting every completed transaction and every
// virtual display that goes away; with `modesOff`, every virtual display
// tells a mode two pixels wider than the one it is in.
class WatchedDesktop final : public platform::DisplayServer {
 public:
  explicit WatchedDesktop(std::shared_ptr<platform::SimDisplayServer> inner) : inner_(std::move(inner)) {}

  std::function<void(const std::string& event)> onEvent;
  bool modesOff = false;

  bool virtualDisplaysAvailable() const override { return inner_->virtualDisplaysAvailable(); }
  std::optional<std::vector<DisplayId>> onlineDisplays() override { return inner_->onlineDisplays(); }
  std::optional<std::vector<DisplayId>> activeDisplays() override { return inner_->activeDisplays(); }
  std::optional<platform::DisplayInfo> display(DisplayId id) override {
    auto info = inner_->display(id);
    if (modesOff && info && info->isVirtual && info->mode) info->mode->pixelWidth += 2;
    return info;
  }
  std::optional<std::vector<platform::DisplayMode>> allModes(std::uint32_t id) const override {
    return inner_->allModes(id);
  }
  std::optional<platform::DisplayMode> currentMode(std::uint32_t id) const override {
    auto mode = inner_->currentMode(id);
    if (modesOff && mode && isVirtual(id)) mode->pixelWidth += 2;
    return mode;
  }
  std::unique_ptr<platform::DisplayConfiguration> beginConfiguration(platform::DisplayError& error) override {
    auto inner = inner_->beginConfiguration(error);
    if (!inner) return nullptr;
    return std::make_unique<Configuration>(std::move(inner), this);
  }
  std::unique_ptr<platform::VirtualDisplay> createVirtualDisplay(
      const platform::VirtualDisplayDescriptor& descriptor) override {
    auto inner = inner_->createVirtualDisplay(descriptor);
    if (!inner) return nullptr;
    return std::make_unique<Virtual>(std::move(inner), this);
  }

 private:
  bool isVirtual(std::uint32_t id) const {
    auto info = inner_->display(id);
    return info && info->isVirtual;
  }
  void tell(const std::string& event) {
    if (onEvent) onEvent(event);
  }

  class Configuration final : public platform::DisplayConfiguration {
   public:
    Configuration(std::unique_ptr<platform::DisplayConfiguration> inner, WatchedDesktop* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    platform::DisplayError configureMode(DisplayId display, const platform::DisplayMode& mode) override {
      return inner_->configureMode(display, mode);
    }
    platform::DisplayError configureOrigin(DisplayId display, std::int32_t x, std::int32_t y) override {
      return inner_->configureOrigin(display, x, y);
    }
    platform::DisplayError configureMirror(DisplayId display, DisplayId master) override {
      return inner_->configureMirror(display, master);
    }
    void cancel() override { inner_->cancel(); }
    platform::DisplayError complete(platform::ConfigureOption option) override {
      const platform::DisplayError error = inner_->complete(option);
      if (error == 0) owner_->tell("transaction");
      return error;
    }

   private:
    std::unique_ptr<platform::DisplayConfiguration> inner_;
    WatchedDesktop* owner_;
  };

  class Virtual final : public platform::VirtualDisplay {
   public:
    Virtual(std::unique_ptr<platform::VirtualDisplay> inner, WatchedDesktop* owner)
        : inner_(std::move(inner)), owner_(owner) {}
    ~Virtual() override {
      inner_.reset();
      owner_->tell("removed");
    }
    bool applySettings(const platform::VirtualDisplaySettings& settings) override {
      return inner_->applySettings(settings);
    }
    DisplayId displayId() const override { return inner_->displayId(); }

   private:
    std::unique_ptr<platform::VirtualDisplay> inner_;
    WatchedDesktop* owner_;
  };

  std::shared_ptr<platform::SimDisplayServer> inner_;
};

class AirPlaySessionTest : public ExtendedSessionTest {
 protected:
  static constexpr const char* kTVName = "TV du salon";
  static constexpr std::uint32_t kFirstCanvasWindow = 0x600001;

  // A fresh 1920 × 1080 desktop with its canvas service, sound and receiver.
  void desktop() {
    receiver.reset();
    screens = std::make_shared<platform::SimDisplayServer>(&queue);
    mac = screens->addDisplay({.uuid = "uuid-bureau", .name = "Bureau", .modes = {{1, 1920, 1080, 1920, 1080, 60}}});
    watched = std::make_shared<WatchedDesktop>(screens);
    captureService = std::make_shared<platform::SimCaptureService>(*screens, queue);
    service = captureService;
    installDesktop(watched);
    canvases = std::make_shared<platform::SimCanvasService>(watched, queue);
    sound = std::make_shared<audio::SimAudioSystem>();
    speakers = sound->addDevice({.name = "Haut-parleurs"});
    sound->userSetDefault(speakers);
    airPlayServices = {};
    airPlayServices.canvas = canvases;
    airPlayServices.audio = sound;
    airPlayServices.simulatedReceiver = true;
    receiver = std::make_unique<platform::SimAirPlayReceiver>(queue, screens, sound, [this](const std::string& name) {
      audio::SimAudioSystem::Device device;
      device.name = name;
      device.airPlay = true;
      tvSound = sound->addDevice(device);
      return true;
    });
  }

  // The model with the AirPlay TV `name` listed and chosen, for `screenCount` screens.
  CastModel& listAirPlayTV(std::int64_t screenCount = 1, const std::string& name = kTVName) {
    create();
    model->setScreenCount(screenCount);
    tvDevice = CastDevice{"airplay:salon-tv", name, "192.0.2.5", 7000, "AppleTV11,1", CastDevice::Kind::airplay};
    tvDevice.airPlayFamily = "appletv";
    auto devices = model->discovery().devices();
    devices.push_back(tvDevice);
    model->discovery().setDevices(devices);
    queue.runUntilIdle();
    model->choose(tvDevice.id);
    return *model;
  }
  // The same, with the simulated receiver playing the TV: a start is possible.
  CastModel& withAirPlayTV(std::int64_t screenCount = 1) {
    listAirPlayTV(screenCount);
    EXPECT_EQ(model->startUnavailableReason(), std::nullopt);
    return *model;
  }

  // Observes the model while the result lives (tests watch with locals).
  std::shared_ptr<void> observing(CastModel::Observer observer) {
    const CastModel::ObserverId id = model->observe(std::move(observer));
    return std::shared_ptr<void>(nullptr, [model = model.get(), id](void*) { model->removeObserver(id); });
  }

  // Steps of 100 ms, each giving the running capture streams a picture,
  // until `done` or `seconds` have passed. The picture passes the capture's
  // queues before the clock moves; then what follows it on other threads
  // gets up to `settle` of real time to reach `done`.
  bool until(const std::function<bool()>& done, double seconds = 30, base::Duration settle = 20ms) {
    for (int step = 0; step < seconds * 10; ++step) {
      if (done()) return true;
      captureService->deliverFrames();
      letCaptureCatchUp();
      queue.advance(100ms);
      queue.runUntil(done, settle);
    }
    return done();
  }
  // Time passing without pictures.
  void pass(double seconds) {
    for (int step = 0; step < seconds * 10; ++step) {
      queue.advance(100ms);
      queue.runUntil([] { return false; }, 2ms);
    }
  }

  std::int64_t streamStarts() {
    std::int64_t starts = 0;
    for (std::size_t i = 0; i < captureService->streamCount(); ++i) starts += captureService->record(i).starts;
    return starts;
  }

  // Our own virtual displays online (the TV's display is the system's).
  std::vector<platform::DisplayInfo> virtualDisplays() {
    std::vector<platform::DisplayInfo> found;
    const auto online = screens->onlineDisplays();
    for (DisplayId id : online.value()) {
      auto info = screens->display(id);
      if (info && info->isVirtual && info->vendor == AirPlay::ownVendor) found.push_back(*info);
    }
    return found;
  }

  bool canvasWindowClosed() {
    auto windows = canvases->windows();
    return windows.empty() || windows.front().closed;
  }

  void TearDown() override {
    ExtendedSessionTest::TearDown();
    leftOver.reset();
    receiver.reset();
  }

  std::shared_ptr<platform::SimDisplayServer> screens;
  std::shared_ptr<WatchedDesktop> watched;
  DisplayId mac = 0;
  std::shared_ptr<platform::SimCanvasService> canvases;
  std::shared_ptr<audio::SimAudioSystem> sound;
  audio::DeviceId speakers = 0, tvSound = 0;
  std::unique_ptr<platform::SimAirPlayReceiver> receiver;
  CastDevice tvDevice;
  // A display of an earlier session, kept by the test.
  std::unique_ptr<platform::VirtualDisplay> leftOver;
};

}  // namespace pelorin::testing
