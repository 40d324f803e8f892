/*
 * Builds the starting state for AirPlay session tests and records what the session reports. The
 * constructor sets up the displays, notes which ones are present, adds the canvas and then creates
 * the simulated services; start() must come afterwards, since it makes the session from these
 * parts. The server, canvas service, receiver and session run on one virtual queue, so a test
 * moves them along by advancing it. Session reports collect in links and presented, while the
 * query helpers read the simulated server and canvas service.
 */
#pragma once
// One computer with a built-in display (and optionally a second monitor), the
// canvas made after the arrangement, a simulated receiver and a session on
// the virtual clock, over the simulated display server, canvas and pointer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "airplay/airplay_session.h"
#include "base/virtual_main_queue.h"
#include "platform/airplay/sim/sim_airplay_receiver.h"
#include "platform/audio/sim/sim_audio_system.h"
#include "platform/canvas/sim/sim_canvas.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/pointer/sim/sim_pointer_source.h"

namespace pelorin::airplay_session_rig {

using namespace std::chrono_literals;
using platform::DisplayId;
using platform::DisplayMode;
using platform::SimAirPlayReceiver;
using platform::SimConfigureCall;
using Kind = SimAirPlayReceiver::Kind;

constexpr std::uint32_t kOwnVendor = AirPlay::ownVendor;

inline DisplayMode mode(std::int64_t w, std::int64_t h) { return {0, w, h, w, h, 60}; }

// One onLink call as it arrived; the defaulted equality lets a test compare the whole recorded
// sequence at once.
struct LinkReport {
  AirPlayLink link;
  std::optional<std::string> name;
  bool operator==(const LinkReport&) const = default;
};

class SessionRig {
 public:
  // Without `sound`, a simulated sound system whose AirPlay outputs the
  // receiver adds; `tvSound` is then the last one.
  explicit SessionRig(bool secondMonitor = false, std::shared_ptr<audio::AudioSystem> sound = nullptr,
                      SimAirPlayReceiver::SoundDeviceMaker makeSound = {}) {
    server = std::make_shared<platform::SimDisplayServer>(&queue);
    platform::setCurrentDisplayServer(server);
    platform::SimDisplayPlug builtin;
    builtin.name = "Écran intégré";
    builtin.vendor = 0x610;
    builtin.serial = 1;
    builtin.builtin = true;
    builtin.modes = {mode(1440, 900), mode(1280, 800)};
    // mode() fills in the same id for every mode, so the two built-in ones get distinct ids by
    // hand.
    builtin.modes[0].id = 1;
    builtin.modes[1].id = 2;
    mac = server->addDisplay(builtin);
    if (secondMonitor) {
      platform::SimDisplayPlug dell;
      dell.name = "DELL U2720Q";
      dell.vendor = 0x10AC;
      dell.serial = 2;
      // 1440 is the width of the built-in display's first mode, so with that display at x = 0 the
      // monitor begins exactly at its right edge.
      dell.origin = {1440, 0};
      dell.modes = {mode(2560, 1440)};
      monitor = server->addDisplay(dell);
    }
    queue.runUntilIdle();
    // The arrangement records the displays' places when it is constructed, so it has to exist
    // before the canvas is added, or the canvas would count among them.
    arrangement = std::make_shared<AirPlayArrangement>(server);

    // Taken before the canvas exists: the set holds the built-in display and any second monitor,
    // and start() hands it to the session as the displays that were there first.
    for (const auto& d : AirPlayArrangement::onlineDisplays(*server)) presentBefore.insert(d.id);
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = "Toile Orvanta";
    descriptor.vendor = kOwnVendor;
    descriptor.product = 2;
    descriptor.serial = 7;
    canvasDisplay = server->createVirtualDisplay(descriptor);
    platform::VirtualDisplaySettings settings;
    settings.modes = {{1920, 1080, 60}};
    canvasDisplay->applySettings(settings);
    canvas = canvasDisplay->displayId();
    queue.runUntilIdle();

    canvasService = std::make_shared<platform::SimCanvasService>(server, queue);
    pointer = std::make_shared<platform::SimPointerSource>();
    if (sound) {
      audio = std::move(sound);
    } else {
      simAudio = std::make_shared<audio::SimAudioSystem>();
      audio = simAudio;
      speakers = simAudio->addDevice({.name = "Haut-parleurs intégrés"});
      simAudio->userSetDefault(speakers);
      // Replaces any makeSound the caller passed without a sound system. The lambda captures this
      // and writes tvSound at each call, so the rig must stay at one address while the receiver
      // lives.
      makeSound = [this](const std::string& name) {
        audio::SimAudioSystem::Device device;
        device.name = name;
        device.airPlay = true;
        tvSound = simAudio->addDevice(device);
        return true;
      };
    }
    receiver = std::make_unique<SimAirPlayReceiver>(queue, server, audio, std::move(makeSound));
  }

  ~SessionRig() {
    // The session goes first because its callbacks write into this rig; draining the queue then
    // runs work it left behind while the server and services still exist.
    session.reset();
    queue.runUntilIdle();
    platform::setCurrentDisplayServer(nullptr);
  }

  // A second call replaces the session, but links and presented keep what the earlier one
  // reported.
  void start(const std::string& expectedName = "Salon", bool soundOnTV = true, std::optional<std::string> identity = {},
             std::optional<std::string> fakeSwitch = {}) {
    AirPlaySession::Services services;
    services.queue = &queue;
    services.displays = server;
    services.canvas = canvasService;
    services.makeGuard = [this] {
      auto made = std::make_unique<AirPlayPointerGuard>(pointer, base::SerialQueue::VirtualClock{});
      // Ownership goes to the caller of makeGuard; the rig keeps only a raw pointer, which is null
      // until the guard is made and dangles once its owner destroys it.
      guard = made.get();
      return made;
    };
    services.audio = audio;
    services.bundleIdentifier = std::move(identity);
    services.fakeSwitch = std::move(fakeSwitch);
    session = AirPlaySession::make(services, canvas, {}, arrangement, expectedName, presentBefore, soundOnTV);
    session->onLink = [this](AirPlayLink link, std::optional<std::string> name) { links.push_back({link, name}); };
    session->onPresented = [this] { ++presented; };
  }

  // The last step is cut to what remains: 250 ms runs as 100, 100 and 50. A zero duration does
  // nothing.
  void advance(base::Duration by) {
    // 100 ms steps, so the posted notifications and hops run between ticks.
    for (base::Duration done{}; done < by; done += 100ms) queue.advance(std::min<base::Duration>(100ms, by - done));
  }

  std::optional<platform::DisplayInfo> info(DisplayId id) { return server->display(id); }

  // Transactions that made `slave` mirror `master`.
  int mirrorSteps(DisplayId slave, DisplayId master) {
    int count = 0;
    for (const auto& transaction : server->completedTransactions()) {
      for (const auto& call : transaction) {
        // Adds one for each matching call, so two in the same transaction count as two. The
        // direction matters: swapping slave and master finds different calls.
        if (call.kind == SimConfigureCall::Kind::mirror && call.display == slave && call.master == master) ++count;
      }
    }
    return count;
  }

  std::optional<platform::SimCanvasService::WindowState> window() {
    auto all = canvasService->windows();
    if (all.empty()) return std::nullopt;
    return all.front();
  }

  // Declared first so that it is destroyed last, after the members that were given a reference or
  // pointer to it.
  base::VirtualMainQueue queue;
  std::shared_ptr<platform::SimDisplayServer> server;
  // monitor stays 0 unless the rig was made with a second monitor.
  DisplayId mac = 0, monitor = 0, canvas = 0;
  std::shared_ptr<AirPlayArrangement> arrangement;
  AirPlay::DisplaySet presentBefore;
  std::unique_ptr<platform::VirtualDisplay> canvasDisplay;
  std::shared_ptr<platform::SimCanvasService> canvasService;
  std::shared_ptr<platform::SimPointerSource> pointer;
  std::shared_ptr<audio::SimAudioSystem> simAudio;  // without a sound system of the test's own
  std::shared_ptr<audio::AudioSystem> audio;
  // Both stay 0 when the test brings its own sound system.
  audio::DeviceId speakers = 0, tvSound = 0;
  std::unique_ptr<SimAirPlayReceiver> receiver;
  std::shared_ptr<AirPlaySession> session;
  AirPlayPointerGuard* guard = nullptr;  // the session's
  std::vector<LinkReport> links;
  int presented = 0;
};

inline std::shared_ptr<const video::Picture> picture() { return std::shared_ptr<const video::Picture>(video::Picture::make(64, 36)); }

}  // namespace pelorin::airplay_session_rig
