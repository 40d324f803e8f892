#pragma once
// This computer's sound outputs through a PulseAudio server (PipeWire's
// PulseAudio server works too), on libpulse's threaded main loop. Its
// callbacks only hand tasks to the posters they were given.
//
// How the sound server stands in for the outputs:
// - an output is a sink; device id = sink index + 1;
// - volume = the loudest channel ÷ PA_VOLUME_NORM (the slider position, may
//   exceed 1); it is set by scaling every channel, so the balance stays;
// - settable: every sink whose volume can be read (the server falls back to
//   a software volume for sinks without a hardware control);
// - AirPlay marker: the sink is made by the server's RAOP sink module (its
//   driver name contains "raop"), or its "device.api" property is "raop"
//   (any sink can be given it, e.g. a null sink standing for a TV);
// - each sink has one output stream; latency = the sink's reported latency.
//
// The tap: with muteMac, a null sink of our own ("Orvanta", never the
// default output) takes every other program's stream, also later ones, and
// its monitor is recorded; otherwise the default sink's monitor is recorded.
// Stop moves the streams back (to the default sink when theirs is gone) and
// unloads our sink. What a run that died left behind (a sink of ours whose
// process is gone) is repaired when we connect, when the server comes back
// and before each tap: its streams go to the default sink, and it goes.
//
// The set-up steps: "tap" connecting to the server, "format" the recording
// format, "output" reading the default sink (-1), "aggregate" loading our
// null sink, "ioproc" making the recording stream, "start" connecting the
// recording and moving the streams. Statuses are libpulse error codes.
#include <memory>
#include <string>

#include "platform/audio/audio_system.h"

namespace pelorin::audio {

class PulseAudioSystem final : public AudioSystem {
 public:
  // Nothing, with the reason in `whyNot`, when no server answers. `server`
  // is libpulse's server string (empty: the user's default server).
  static std::unique_ptr<PulseAudioSystem> connect(const std::string& server, std::string& whyNot);
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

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
  TapResult recordDefaultOutput(Poster post, AudioHandler onAudio) override;
  std::int64_t hostNanos() override;

  // The name prefix of the null sinks our taps load.
  static constexpr const char* kSinkPrefix = "pelorin_tap.";

 private:
  struct Core;
  class PulseTap;
  explicit PulseAudioSystem(std::shared_ptr<Core> core);
  TapResult makeRecording(bool muteMac, bool repair, Poster post, AudioHandler onAudio);
  enum class Topic { defaultOutput, volume, mute };
  std::optional<ListenerId> addListener(Topic topic, DeviceId device, Poster post, Task changed);

  std::shared_ptr<Core> core_;
};

}  // namespace pelorin::audio
