#pragma once
// A PulseAudio server of the test's own in a private runtime folder, with the
// null sink "ci_sink" as default output (its monitor as default source):
// PulseAudio's daemon in user mode, or PipeWire with its PulseAudio server
// and WirePlumber (which links the streams) on a private session bus, as
// desktops run it today. Stopped when destroyed, newest process first.
#include <memory>
#include <string>
#include <vector>

#include "support/avahi_daemon.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelorin::testing {

class PulseDaemon {
 public:
  static constexpr double kRate = 48000;
  enum class Server { pulseAudio, pipeWire };

  // Nothing, with the reason in `whyNot`, when the machine cannot run it.
  static std::unique_ptr<PulseDaemon> start(std::string& whyNot, Server server = Server::pulseAudio);
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // The daemon stops and a new one starts in its place (same socket, fresh
  // state: its clients are cut off). False when it did not come back.
  bool restart();

  // libpulse's server string for this daemon.
  const std::string& server() const { return server_; }

  // pactl against this daemon.
  ProcessResult pactl(const std::vector<std::string>& arguments) const;
  // Loads another null sink named `name`.
  bool addNullSink(const std::string& name) const;
  // The sink each playing stream is on, by stream index (pactl's list).
  std::vector<std::pair<std::string, std::string>> streamSinks() const;
  // Sink names.
  std::vector<std::string> sinks() const;

  // A 440 Hz tone, float stereo at `amplitude`, played by pacat in another
  // process on `sink` (empty: the default output) until stopped.
  std::unique_ptr<BackgroundProcess> playTone(double amplitude, const std::string& sink = {});
  // About `seconds` of `source` as parec records it (interleaved stereo
  // floats) in fragments of `latencyMs`; what arrives before it stops. An
  // idle null sink may deliver nothing for its first two seconds.
  std::vector<float> record(const std::string& source, double seconds, int latencyMs = 20) const;

 private:
  explicit PulseDaemon(Server server) : kind_(server) {}
  bool launch(std::string& whyNot);
  bool launchPipeWire(const std::filesystem::path& runtime, std::string& whyNot);
  void stopAll();
  std::vector<std::string> withServer(std::vector<std::string> command) const;

  Server kind_;
  TempDir dir_;
  std::string server_;
  // PipeWire's bus, PipeWire and WirePlumber, in the order they start.
  std::unique_ptr<PrivateBus> bus_;
  std::vector<std::unique_ptr<BackgroundProcess>> graph_;
  // The PulseAudio server: pulseaudio or pipewire-pulse.
  std::unique_ptr<BackgroundProcess> daemon_;
  int players_ = 0;
};

// The loudest absolute sample.
float peak(const std::vector<float>& samples);

}  // namespace pelorin::testing
