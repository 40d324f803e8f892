/*
 * Starts a sound server in a private runtime folder, either pulseaudio alone or the chain of
 * D-Bus, PipeWire, WirePlumber and pipewire-pulse, and drives it through the pactl, pacat and
 * parec command-line tools. Both kinds end up behind the same socket path, which withServer passes
 * to each tool, so the query, playback and recording methods need not know which one runs. Each
 * launch step waits for the process before it to answer, and stopAll takes the chain down for both
 * restart and destruction.
 */
#include "support/pulse_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace pelorin::testing {
namespace {

// Walks PATH itself instead of starting a shell for each program. An unset PATH counts as empty,
// so nothing is found.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// Looks for every needed program before starting anything, so a machine without one gets that
// program's name as the reason. If launch fails halfway, dropping the pointer runs the destructor,
// which stops what had already started.
std::unique_ptr<PulseDaemon> PulseDaemon::start(std::string& whyNot, Server server) {
  std::vector<const char*> programs{"pactl", "pacat", "parec"};
  if (server == Server::pulseAudio) {
    programs.push_back("pulseaudio");
  } else {
    programs.insert(programs.end(), {"pipewire", "wireplumber", "pipewire-pulse", "pw-cli", "dbus-daemon"});
  }
  for (const char* program : programs) {
    if (!onPath(program)) {
      whyNot = std::string(program) + " is not installed";
      return nullptr;
    }
  }
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(server));
  if (!daemon->launch(whyNot)) return nullptr;
  return daemon;
}

// Also called by restart, so it must work in a folder that already exists. The paths depend on the
// folder alone, which is why the server string stays the same across restarts.
bool PulseDaemon::launch(std::string& whyNot) {
  const auto runtime = dir_ / "xdg";
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  server_ = "unix:" + (runtime / "pulse" / "native").string();
  if (kind_ == Server::pipeWire) return launchPipeWire(runtime, whyNot);
  const auto script = dir_ / "default.pa";
  std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1\n"
                           "load-module module-null-sink sink_name=ci_sink rate=48000 channels=2\n"
                           "set-default-sink ci_sink\n"
                           "set-default-source ci_sink.monitor\n";
  // -n skips the default startup script and -F loads the one above, so just these modules are
  // present. The idle time of -1 keeps the server alive while no client is connected.
  daemon_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"env", "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + dir_.path().string(),
                               "pulseaudio", "-n", "-F", script.string(), "--exit-idle-time=-1", "--daemonize=no",
                               "--use-pid-file=no"},
      dir_ / "pulseaudio.log");
  // Ready in well under a second; give a loaded machine much longer.
  bool ready = false;
  // The wait also ends when the process dies, so its return value cannot tell success from an
  // early exit; `ready` is true only after pactl got an answer.
  waitUntil([&] { return !daemon_->running() || (ready = pactl({"info"}).exitCode == 0); }, std::chrono::seconds(60));
  if (ready) return true;
  std::ifstream log(dir_ / "pulseaudio.log");
  whyNot = "pulseaudio did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
  return false;
}

// Starts the processes in order of need: the bus, PipeWire, WirePlumber, then the PulseAudio
// server. An early return leaves the ones already running in the members, where stopAll finds
// them.
bool PulseDaemon::launchPipeWire(const std::filesystem::path& runtime, std::string& whyNot) {
  // WirePlumber leaves without a session bus.
  bus_ = PrivateBus::start(whyNot);
  if (!bus_) return false;
  // The private config and state folders keep the user's own PipeWire and WirePlumber settings out
  // of the test. The commands and the readiness checks both get this environment, so the checks
  // reach this instance and not the desktop's.
  const std::vector<std::string> environment{"env",
                                             "XDG_RUNTIME_DIR=" + runtime.string(),
                                             "HOME=" + dir_.path().string(),
                                             "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                             "XDG_STATE_HOME=" + (dir_ / "state").string(),
                                             "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                             "PIPEWIRE_REMOTE=pipewire-0"};
  auto run = [&](const std::vector<std::string>& command) {
    std::vector<std::string> full = environment;
    full.insert(full.end(), command.begin(), command.end());
    return full;
  };
  // Repeats `check` until it exits with 0 or `process` dies. Both end the wait with true, hence
  // the second look at running(); on failure the process's own log becomes the reason.
  auto ready = [&](const std::string& what, BackgroundProcess& process, const std::vector<std::string>& check) {
    const bool up = waitUntil([&] { return !process.running() || runProcess(run(check)).exitCode == 0; },
                              std::chrono::seconds(30)) &&
                    process.running();
    if (!up) {
      std::ifstream log(dir_ / (what + ".log"));
      whyNot = what + " did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
    }
    return up;
  };
  graph_.push_back(std::make_unique<BackgroundProcess>(run({"pipewire"}), dir_ / "pipewire.log"));
  if (!ready("pipewire", *graph_.back(), {"pw-cli", "info", "0"})) return false;
  // WirePlumber links every stream to its sink; it is ready once it made
  // the default metadata, where the default sink is kept.
  graph_.push_back(std::make_unique<BackgroundProcess>(run({"wireplumber"}), dir_ / "wireplumber.log"));
  if (!ready("wireplumber", *graph_.back(),
             {"sh", "-c", "pw-cli ls Metadata | grep -q 'metadata.name = \"default\"'"})) {
    return false;
  }
  daemon_ = std::make_unique<BackgroundProcess>(run({"pipewire-pulse"}), dir_ / "pipewire-pulse.log");
  if (!ready("pipewire-pulse", *daemon_, withServer({"pactl", "info"}))) return false;
  // There is no startup script on this path, so the sink and both defaults are set through pactl.
  // The sink has to be loaded first, since the defaults refer to it and its monitor by name.
  if (!addNullSink("ci_sink") || pactl({"set-default-sink", "ci_sink"}).exitCode != 0 ||
      pactl({"set-default-source", "ci_sink.monitor"}).exitCode != 0) {
    whyNot = "pipewire-pulse took no null sink";
    return false;
  }
  return true;
}

// Stops the newest first, so no process loses the one it depends on while it still runs; the bus
// goes last. Works after a partial launch too, when daemon_ may be null and graph_ short or empty.
void PulseDaemon::stopAll() {
  if (daemon_) daemon_->stop();
  for (auto process = graph_.rbegin(); process != graph_.rend(); ++process) (*process)->stop();
  graph_.clear();
  bus_.reset();
}

bool PulseDaemon::restart() {
  stopAll();
  std::string whyNot;
  return launch(whyNot);
}

PulseDaemon::~PulseDaemon() { stopAll(); }

// Prefixes env instead of changing this process's environment, so several daemons can be used side
// by side. The result may itself be wrapped in another env, as launchPipeWire does for its last
// check.
std::vector<std::string> PulseDaemon::withServer(std::vector<std::string> command) const {
  command.insert(command.begin(), {"env", "PULSE_SERVER=" + server_});
  return command;
}

ProcessResult PulseDaemon::pactl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{"pactl"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runProcess(withServer(command));
}

bool PulseDaemon::addNullSink(const std::string& name) const {
  return pactl({"load-module", "module-null-sink", "sink_name=" + name, "rate=48000", "channels=2"}).exitCode == 0;
}

std::vector<std::string> PulseDaemon::sinks() const {
  std::vector<std::string> names;
  std::stringstream lines(pactl({"list", "short", "sinks"}).output);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream fields(line);
    std::string index, name;
    // In pactl's short list the second field is the name; lines with fewer than two fields are
    // skipped.
    if (fields >> index >> name) names.push_back(name);
  }
  return names;
}

// A sink input names its sink by index, so the sinks are listed first to map indexes to names.
// With sink 1 called ci_sink, a line starting "7 1" gives {"7", "ci_sink"}. The two lists come
// from separate calls: a sink missing from the first shows up as its bare index.
std::vector<std::pair<std::string, std::string>> PulseDaemon::streamSinks() const {
  std::map<std::string, std::string> sinkNames;
  {
    std::stringstream lines(pactl({"list", "short", "sinks"}).output);
    for (std::string line; std::getline(lines, line);) {
      std::stringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) sinkNames[index] = name;
    }
  }
  std::vector<std::pair<std::string, std::string>> streams;
  std::stringstream lines(pactl({"list", "short", "sink-inputs"}).output);
  for (std::string line; std::getline(lines, line);) {
    std::stringstream fields(line);
    std::string index, sink;
    if (fields >> index >> sink) streams.emplace_back(index, sinkNames.contains(sink) ? sinkNames[sink] : sink);
  }
  return streams;
}

// Writes the samples to a file for pacat to read. The counter gives each player its own
// (tone0.raw, tone1.raw), so starting a second one does not overwrite what the first still plays.
std::unique_ptr<BackgroundProcess> PulseDaemon::playTone(double amplitude, const std::string& sink) {
  // A minute of tone: longer than any test.
  const auto file = dir_ / ("tone" + std::to_string(players_++) + ".raw");
  {
    // 48000 × 60 is 2,880,000 frames, or 5,760,000 floats over both channels: about 23 MB on disk
    // for each player.
    const int frames = static_cast<int>(kRate) * 60;
    std::vector<float> samples(static_cast<std::size_t>(frames) * 2);
    for (int frame = 0; frame < frames; ++frame) {
      const float value = static_cast<float>(amplitude * std::sin(2 * M_PI * 440.0 * frame / kRate));
      samples[2 * frame] = samples[2 * frame + 1] = value;
    }
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  // A second of buffer: a player starved by a busy machine for longer than
  // its buffer leaves gaps of silence in the tone, whose edges sound louder
  // than the tone once encoded.
  std::vector<std::string> command{"pacat", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                   "--latency-msec=1000"};
  if (!sink.empty()) command.push_back("--device=" + sink);
  command.push_back(file.string());
  return std::make_unique<BackgroundProcess>(withServer(command), dir_ / "pacat.log");
}

// parec records until it is stopped, so timeout ends it after `seconds`; the exit code is
// therefore no sign of failure and is not looked at. A second of sound is 48000 × 2 × 4 = 384,000
// bytes.
std::vector<float> PulseDaemon::record(const std::string& source, double seconds, int latencyMs) const {
  std::ostringstream duration;
  duration << seconds;
  auto result = runProcess(withServer({"timeout", duration.str(), "parec", "--raw", "--format=float32le",
                                       "--rate=48000", "--channels=2", "--latency-msec=" + std::to_string(latencyMs),
                                       "--device=" + source}));
  // The division drops a float cut off at the end: 10 bytes give 2 samples. Copying with memcpy
  // avoids reading floats through a char buffer.
  std::vector<float> samples(result.output.size() / sizeof(float));
  if (!samples.empty()) std::memcpy(samples.data(), result.output.data(), samples.size() * sizeof(float));
  return samples;
}

float peak(const std::vector<float>& samples) {
  float loudest = 0;
  for (float sample : samples) loudest = std::max(loudest, std::fabs(sample));
  return loudest;
}

}  // namespace pelorin::testing
