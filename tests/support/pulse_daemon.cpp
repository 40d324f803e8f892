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

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<PulseDaemon> PulseDaemon::start(std::string& whyNot) {
  for (const char* program : {"pulseaudio", "pactl", "pacat", "parec"}) {
    if (!onPath(program)) {
      whyNot = std::string(program) + " is not installed";
      return nullptr;
    }
  }
  std::unique_ptr<PulseDaemon> daemon(new PulseDaemon());
  if (!daemon->launch(whyNot)) return nullptr;
  return daemon;
}

bool PulseDaemon::launch(std::string& whyNot) {
  const auto runtime = dir_ / "xdg";
  std::filesystem::create_directories(runtime);
  chmod(runtime.c_str(), 0700);
  const auto script = dir_ / "default.pa";
  std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1\n"
                           "load-module module-null-sink sink_name=ci_sink rate=48000 channels=2\n"
                           "set-default-sink ci_sink\n"
                           "set-default-source ci_sink.monitor\n";
  server_ = "unix:" + (runtime / "pulse" / "native").string();
  daemon_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"env", "XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + dir_.path().string(),
                               "pulseaudio", "-n", "-F", script.string(), "--exit-idle-time=-1", "--daemonize=no",
                               "--use-pid-file=no"},
      dir_ / "pulseaudio.log");
  // Ready in well under a second; give a loaded machine much longer.
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (!daemon_->running()) break;
    if (pactl({"info"}).exitCode == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream log(dir_ / "pulseaudio.log");
  whyNot = "pulseaudio did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
  return false;
}

bool PulseDaemon::restart() {
  daemon_->stop();
  std::string whyNot;
  return launch(whyNot);
}

PulseDaemon::~PulseDaemon() {
  if (daemon_) daemon_->stop();
}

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
    if (fields >> index >> name) names.push_back(name);
  }
  return names;
}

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

std::unique_ptr<BackgroundProcess> PulseDaemon::playTone(double amplitude, const std::string& sink) {
  // A minute of tone: longer than any test.
  const auto file = dir_ / ("tone" + std::to_string(players_++) + ".raw");
  {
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

std::vector<float> PulseDaemon::record(const std::string& source, double seconds) const {
  std::ostringstream duration;
  duration << seconds;
  auto result = runProcess(withServer({"timeout", duration.str(), "parec", "--raw", "--format=float32le",
                                       "--rate=48000", "--channels=2", "--latency-msec=20", "--device=" + source}));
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
