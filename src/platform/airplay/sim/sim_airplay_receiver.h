#pragma once
// Plays the system's side of an AirPlay link, which Linux does not have: the
// TV's display appearing when the user starts mirroring (on any display
// server: the sim one or Xorg's dummy outputs), its sound device, the
// system's own switch of the default output to it, and the end of the link.
// Tests script it; the lab build rehearses with it. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/main_queue.h"
#include "platform/audio/audio_system.h"
#include "platform/display/display_server.h"

namespace pelorin::platform {

class SimAirPlayReceiver {
 public:
  enum class Kind {
    entireScreen,  // the TV mirrors the main display
    extended,      // the TV is a desktop of its own
  };
  // Makes an output carrying the AirPlay marker with this name on the sound
  // server behind `audio`; false when it cannot.
  using SoundDeviceMaker = std::function<bool(const std::string& name)>;

  SimAirPlayReceiver(base::MainQueue& queue, std::shared_ptr<DisplayServer> displays,
                     std::shared_ptr<audio::AudioSystem> audio = nullptr, SoundDeviceMaker makeSoundDevice = {});
  ~SimAirPlayReceiver();
  SimAirPlayReceiver(const SimAirPlayReceiver&) = delete;
  SimAirPlayReceiver& operator=(const SimAirPlayReceiver&) = delete;

  // The TV's 1920 × 1080 display ('aapl', 'airp', named `name`) comes online.
  // False when one is already there or it cannot be made.
  bool startMirroring(const std::string& name, Kind kind);
  // The TV's display goes away.
  void stopMirroring();
  // The TV's sound output appears after `delay` on the queue's clock.
  void addSoundDevice(const std::string& name, base::Duration delay);
  // After `delay`, the system makes the TV's sound output the default one
  // (the most recently added device of this receiver).
  void switchDefaultOutput(base::Duration delay);

  std::optional<DisplayId> tvDisplay() const;

  static constexpr std::uint32_t kSerial = 0x54560001;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::platform
