#pragma once
// One AirPlay cast. The system's own screen mirroring carries the picture:
// the session shows the TV picture in a borderless window over the canvas
// display, watches the displays twice a second, recognises the TV's display
// and its link, applies the plans that make the TV mirror the canvas and put
// every display in its place, follows an extended TV with the window, keeps
// the pointer guard's zones current and routes the sound. At the end it
// undoes the mirroring and puts the computer's displays and sound back.
//
// Everything runs on the main thread. The session lives in a shared_ptr:
// its timer, observers, first-picture hop, settle operation and sound
// listener hold it weakly, so nothing calls back a session that is gone.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "airplay/airplay.h"
#include "airplay/airplay_arrangement.h"
#include "airplay/airplay_pointer_guard.h"
#include "airplay/canvas_presenter.h"
#include "base/main_queue.h"
#include "base/task.h"
#include "displays/display_arrangement.h"
#include "displays/virtual_display_bridge.h"
#include "platform/audio/audio_system.h"
#include "platform/canvas/canvas.h"
#include "platform/display/display_server.h"

namespace pelorin {

class AirPlaySession : public std::enable_shared_from_this<AirPlaySession> {
 public:
  struct Services {
    base::MainQueue* queue = nullptr;
    std::shared_ptr<platform::DisplayServer> displays;
    std::shared_ptr<platform::CanvasService> canvas;
    // The pointer the guard keeps out of forbidden zones (none: no guard),
    // or a maker of the guard itself (tests: one on a virtual clock).
    std::shared_ptr<platform::PointerSource> pointer;
    std::function<std::unique_ptr<AirPlayPointerGuard>()> makeGuard;
    std::shared_ptr<audio::AudioSystem> audio;  // null: the sound is left alone
    // The application's identity and ORVANTA_AIRPLAY_FAKE, for the fake TV.
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> fakeSwitch;
    // A simulated receiver plays the system's side of every AirPlay link
    // (tests): any TV's display may then appear.
    bool simulatedReceiver = false;
  };

  static constexpr const char* kFakeTVName = "Fausse TV AirPlay (dev)";

  // Sets up the window, the observers, the guard and the watch timer (the
  // first tick 0.5 s from now); changes no display. `arrangement` was made
  // before the canvas and work displays.
  static std::shared_ptr<AirPlaySession> make(Services services, std::uint32_t canvas,
                                              std::vector<AirPlay::WorkScreen> work,
                                              std::shared_ptr<AirPlayArrangement> arrangement,
                                              std::string expectedName, AirPlay::DisplaySet presentBefore,
                                              bool soundOnTV);
  ~AirPlaySession();
  AirPlaySession(const AirPlaySession&) = delete;
  AirPlaySession& operator=(const AirPlaySession&) = delete;

  // Told each new link and the TV display's name (none while no TV is known).
  std::function<void(AirPlayLink, std::optional<std::string>)> onLink;
  // Told once, when a picture and a placed window both exist.
  std::function<void()> onPresented;

  // New work screens and modes, applied at once. Throws
  // DisplayArrangement::ArrangementError.
  void applyLive(std::vector<AirPlay::WorkScreen> work, const std::map<std::uint32_t, platform::DisplayMode>& modes);

  // The user's choice of sound on the TV changed.
  void setSoundOnTV(bool on) { soundOnTV_ = on; }
  bool soundOnTV() const { return soundOnTV_; }
  void soundChanged();

  // --- Stop and restore, in the teardown's order. ---
  // Stops the watch loop, the guard, the fake TV's operation, the observers
  // and the callbacks for good; a second call does nothing.
  void halt();
  // The configuration that undoes the mirroring, for the current displays.
  AirPlay::Plan stopPlan();
  // Applies the stop plan for the login session once the displays are quiet;
  // tries once more when something is left. Errors are logged.
  base::Task<void> stopTransaction();
  // Takes the window off screen, clears its picture and closes it.
  void closeWindow();
  // Puts the output in use before the session back.
  void restoreSound();
  // Cancels the fake TV's operation and removes its display.
  void removeFakeTV();
  // Once our displays and the fake TV are gone, moves the computer's
  // displays back to their recorded places and modes. Errors are logged.
  base::Task<void> restoreMacPlaces();

  // Whether a display can ever become the TV named `tvName`. Linux mirrors
  // to no AirPlay TV by itself: only the lab's fake TV, or a simulated
  // receiver, brings one.
  static bool canMirrorTo(const Services& services, const std::string& tvName);

  // The lab switch for the fake TV.
  static bool fakeTVAllowed(const std::optional<std::string>& bundleIdentifier,
                            const std::optional<std::string>& fakeSwitch);

  // The TV's AirPlay sound output among `audio`'s outputs, matched by exact
  // name (spaces and tabs trimmed, lower case) against `names` in order.
  static std::optional<audio::DeviceId> airPlayOutput(audio::AudioSystem& audio, const std::vector<std::string>& names);

  const std::shared_ptr<CanvasPresenter>& presenter() const { return presenter_; }
  platform::CanvasWindow* window() const { return window_.get(); }
  AirPlayLink link() const { return link_; }
  std::optional<std::uint32_t> tv() const { return tv_; }
  std::optional<std::uint32_t> shownOn() const { return shownOn_; }
  std::optional<std::uint32_t> fakeTVID() const { return fakeTVID_; }
  std::uint32_t macMain() const { return macMain_; }
  bool halted() const { return halted_; }

 private:
  struct Extended {
    Rect bounds;
    base::TimePoint since;
  };

  AirPlaySession(Services services, std::uint32_t canvas, std::vector<AirPlay::WorkScreen> work,
                 std::shared_ptr<AirPlayArrangement> arrangement, std::string expectedName,
                 AirPlay::DisplaySet presentBefore, bool soundOnTV);
  void start();

  AirPlay::DisplayList onlineDisplays() const;
  base::TimePoint now() const;

  void tick();
  base::Task<void> settleAndSend();
  // Ends at the sixth quiet reading in a row, 3 s at most; true when the
  // operation was cancelled meanwhile (the readings then follow at once).
  static base::Task<bool> waitForQuietDisplays();
  void send(const AirPlay::DisplayList& displays, const std::map<std::uint32_t, platform::DisplayMode>& modes);
  void findTV(const AirPlay::DisplayList& displays);
  void classify(AirPlayLink link, const AirPlay::DisplayList& displays);
  void placeWindow();
  void reportPresented();
  void screenChanged();

  // Sound routing.
  std::optional<audio::DeviceId> defaultOutput() const;
  bool isAirPlayOutput(audio::DeviceId device) const;
  void listenToOutput();
  void routeSound();
  void outputChanged();

  // The lab fake TV.
  void startFakeTV();
  static base::Task<void> fakeTV(std::weak_ptr<AirPlaySession> weak);

  Services services_;
  base::MainQueue& queue_;
  std::shared_ptr<CanvasPresenter> presenter_;
  AirPlayLink link_ = AirPlayLink::waiting;
  bool soundOnTV_;
  std::uint32_t canvas_;
  std::vector<AirPlay::WorkScreen> work_;
  std::shared_ptr<AirPlayArrangement> arrangement_;
  std::string expectedName_;
  AirPlay::DisplaySet presentBefore_;
  AirPlay::DisplaySet ours_;
  std::uint32_t macMain_ = 0;
  bool halted_ = false;
  std::optional<std::uint32_t> tv_;
  std::optional<std::string> tvName_;
  std::optional<base::TimePoint> tvArrived_;
  bool triedMirror_ = false;
  std::optional<base::TimePoint> mirrorAsked_;
  std::optional<AirPlay::Plan> lastPlan_;
  std::optional<Extended> extended_;
  AirPlayLink seenLink_ = AirPlayLink::waiting;
  std::int64_t seenChanges_ = -1;
  bool arranging_ = false;
  base::MainQueue::TimerId timer_ = 0;
  std::unique_ptr<AirPlayPointerGuard> pointer_;
  std::unique_ptr<platform::CanvasWindow> window_;
  std::uint32_t target_;
  std::optional<std::uint32_t> shownOn_;
  bool observingScreen_ = false;
  bool pictureArrived_ = false;
  bool presentedReported_ = false;
  std::optional<audio::DeviceId> originalOutput_;
  bool routedToTV_ = false;
  std::optional<base::TimePoint> routeUntil_;
  std::optional<audio::AudioSystem::ListenerId> outputListener_;
  pn_virtual_display* fakeTV_ = nullptr;
  std::optional<std::uint32_t> fakeTVID_;
  base::Handle<void> fakeTask_;
};

// The log text of an arrangement error: its case and what it carries, e.g.
// "configuration(1004)".
std::string defaultText(const DisplayArrangement::ArrangementError& error);

}  // namespace pelorin
