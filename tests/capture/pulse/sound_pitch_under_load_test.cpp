// A 440 Hz tone played into PulseAudio or PipeWire's PulseAudio server
// leaves the Opus encoder at 440 Hz, second after second from the first,
// while our process is kept from running: each decoded sample is placed at
// its presentation time, as a TV plays it, so any squeeze, stretch or repeat
// of the times is heard as a change of pitch, and any hole in them as a gap.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "../capture_fixture.h"
#include "capture/audio_encoder.h"
#include "platform/encoder/audio/ffmpeg/ffmpeg_audio_converter.h"
#include "pulse_fixture.h"
#include "support/sound_files.h"

namespace pelorin::testing {
namespace {

constexpr double kToneHz = 440;
constexpr double kRate = 48000;
constexpr std::int64_t kPacketFrames = 960;  // Opus, 20 ms

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::int64_t pts;  // µs
};

// A busy machine, as our process sees it: another process stops it for
// `first`, then for `stopped` out of every `period` after that. The sound
// server keeps playing meanwhile. When destroyed, our process runs again and
// the other one has ended.
class Starvation {
 public:
  Starvation(std::chrono::milliseconds first, std::chrono::milliseconds stopped, std::chrono::milliseconds period) {
    int ends[2];
    if (pipe(ends) != 0) return;
    const pid_t parent = getpid();
    child_ = fork();
    if (child_ == 0) {
      // Only calls that are safe after fork in a threaded process; the pipe
      // closes when we are done, and wakes it at once.
      close(ends[1]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      pollfd done{ends[0], POLLIN, 0};
      auto stall = [&](std::chrono::milliseconds length) {
        kill(parent, SIGSTOP);
        const int over = poll(&done, 1, static_cast<int>(length.count()));
        kill(parent, SIGCONT);
        return over != 0;
      };
      if (stall(first)) _exit(0);
      while (!stall(stopped) && poll(&done, 1, static_cast<int>((period - stopped).count())) == 0) {
      }
      _exit(0);
    }
    close(ends[0]);
    if (child_ > 0) {
      stop_ = ends[1];
    } else {
      close(ends[1]);
    }
  }
  ~Starvation() {
    if (stop_ >= 0) close(stop_);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  Starvation(const Starvation&) = delete;
  Starvation& operator=(const Starvation&) = delete;
  bool started() const { return child_ > 0; }

 private:
  pid_t child_ = -1;
  int stop_ = -1;
};

// The tone's pitch in each whole second of presentation time, from the
// tone's first period on (our sink may hold silence until the server has
// moved the player's stream into it): its periods (between rising zero crossings of swings
// wider than ±0.1) per second, each period timed by the presentation times
// of its ends. `decoded` holds the packets' sound in their order. A period
// whose length in samples is not the tone's is a break in the sound itself
// (counted by `breaks`), no period of the tone.
std::vector<double> pitchPerSecond(const std::vector<float>& decoded, const std::vector<Encoded>& packets) {
  auto at = [&](std::size_t sample) {
    const std::size_t packet = std::min(sample / kPacketFrames, packets.size() - 1);
    return packets[packet].pts + static_cast<std::int64_t>(
                                     std::llround(static_cast<double>(sample % kPacketFrames) * 1e6 / kRate));
  };
  // Rising zero crossings of swings wider than ±0.1.
  std::vector<std::size_t> rises;
  bool low = false;
  for (std::size_t i = 1; i < decoded.size(); ++i) {
    low = low || decoded[i] < -0.1f;
    if (!(low && decoded[i - 1] < 0 && decoded[i] >= 0)) continue;
    low = false;
    rises.push_back(i);
  }
  if (rises.empty()) return {};
  const std::int64_t first = at(rises.front());
  const std::int64_t whole = (packets.back().pts - first) / 1'000'000;
  struct Window {
    int periods = 0;
    std::int64_t micros = 0;
  };
  std::vector<Window> windows(static_cast<std::size_t>(std::max<std::int64_t>(whole, 0)));
  const double samplesPerPeriod = kRate / kToneHz;
  std::optional<std::size_t> lastRise;
  for (const std::size_t i : rises) {
    const std::optional<std::size_t> start = std::exchange(lastRise, i);
    if (!start || std::fabs(static_cast<double>(i - *start) - samplesPerPeriod) > 3) continue;
    const std::int64_t since = at(*start) - first;
    if (since < 0 || static_cast<std::size_t>(since / 1'000'000) >= windows.size()) continue;
    Window& window = windows[static_cast<std::size_t>(since / 1'000'000)];
    ++window.periods;
    window.micros += at(i) - at(*start);
  }
  std::vector<double> pitches;
  for (const Window& window : windows) {
    pitches.push_back(window.micros > 0 ? window.periods * 1e6 / static_cast<double>(window.micros) : 0);
  }
  return pitches;
}

// Breaks in a recording of the tone: periods (between rising zero crossings
// of swings wider than ±0.1) that are not the tone's, where sound is missing
// or was cut, from the first period to the last; each as the time (ms) of
// its end from the recording's start. One cut may leave two such periods in
// a row: they count once.
std::vector<double> breaks(const std::vector<float>& samples) {
  const double samplesPerPeriod = kRate / kToneHz;
  std::optional<std::size_t> lastRise;
  bool low = false;
  std::vector<double> found;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    low = low || samples[i] < -0.1f;
    if (!(low && samples[i - 1] < 0 && samples[i] >= 0)) continue;
    low = false;
    const std::optional<std::size_t> start = std::exchange(lastRise, i);
    if (start && std::fabs(static_cast<double>(i - *start) - samplesPerPeriod) > 3) {
      const double at = static_cast<double>(i) * 1000 / kRate;
      if (found.empty() || at - found.back() > 10) found.push_back(at);
    }
  }
  return found;
}

std::string listed(const std::vector<double>& values) {
  std::string text;
  for (double value : values) text += std::to_string(static_cast<long>(value)) + " ";
  return text;
}

struct Heard {
  std::vector<Encoded> packets;
  std::vector<float> sink;  // the same sound as another program records it
};

class SoundUnderLoad : public CaptureFixture {
 protected:
  void TearDown() override { capture.reset(); }

  // The tone through the tap and the Opus encoder, from the capture's start
  // on: our process is kept from running for `first` right after the start
  // (the first sound is read late, its backlog drains), then for 300 ms of
  // every second, over 12 s of sound. Meanwhile another program records
  // what the sink plays.
  std::optional<Heard> hear(PulseDaemon::Server server, std::chrono::milliseconds first, std::string& whyNot) {
    auto daemon = PulseDaemon::start(whyNot, server);
    if (!daemon) return std::nullopt;
    std::shared_ptr<audio::PulseAudioSystem> sound = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    if (!sound) return std::nullopt;
    auto tone = daemon->playTone(0.5);

    std::mutex packetMutex;
    Heard heard;
    auto count = [&] {
      std::lock_guard lock(packetMutex);
      return heard.packets.size();
    };
    capture = makeCapture([&](ScreenCapture::Wiring& wiring) {
      wiring.audioSystem = sound;
      wiring.audioConverters = std::make_shared<encoder::FfmpegAudioConverterFactory>();
    });
    capture->setOnAudio([&](const std::vector<std::uint8_t>& packet, std::int64_t pts) {
      std::lock_guard lock(packetMutex);
      heard.packets.push_back({packet, pts});
    });
    auto started = run(capture->start({filterOf(left)}, {std::nullopt}, quality(), true, AudioCodec::opus, {left}));
    if (!finish(started)) {
      whyNot = "the capture did not start";
      return std::nullopt;
    }
    started.result();
    // The sink our tap made takes the tone: its sound, as another program
    // (never kept from running) records it.
    std::string sink;
    for (const std::string& name : daemon->sinks()) {
      if (name.rfind(audio::PulseAudioSystem::kSinkPrefix, 0) == 0) sink = name;
    }
    std::thread witness([&] { heard.sink = daemon->record(sink + ".monitor", 16, 50); });
    {
      Starvation busy(first, 300ms, 1s);
      if (!busy.started()) whyNot = "no busy process";
      // The sound check follows the first picture, about when the first
      // sound arrives.
      eventually([&] {
        queue.runUntilIdle();
        return count() >= 1;
      });
      capture->primeSoundCheck();
      eventually(
          [&] {
            queue.runUntilIdle();
            return count() >= 12 * 50;
          },
          std::chrono::seconds(120));
    }
    auto stopped = run(capture->stop());
    finish(stopped);
    witness.join();
    capture.reset();
    std::lock_guard lock(packetMutex);
    return heard;
  }

  TempDir dir;
};

// The latency a sink is set to (µs), as `pactl list sinks` says.
std::optional<long> configuredLatency(const PulseDaemon& daemon, const std::string& sink) {
  const std::string listing = daemon.pactl({"list", "sinks"}).output;
  const auto at = listing.find("Name: " + sink + "\n");
  if (at == std::string::npos) return std::nullopt;
  const auto configured = listing.find("configured ", listing.find("Latency:", at));
  if (configured == std::string::npos) return std::nullopt;
  return std::stol(listing.substr(configured + 11));
}

// The cycle (in frames) our recording asks PipeWire's graph for.
std::optional<long> askedCycle(const PulseDaemon& daemon) {
  const std::string listing = daemon.pactl({"list", "source-outputs"}).output;
  const auto ours = listing.find("application.name = \"Orvanta\"");
  if (ours == std::string::npos) return std::nullopt;
  const auto block = listing.rfind("Source Output #", ours);
  const auto at = listing.find("node.latency = \"", block);
  if (at == std::string::npos || at > listing.find("Source Output #", ours)) return std::nullopt;
  return std::stol(listing.substr(at + 16));
}

TEST(SoundRecording, LeavesTheCycleOfWhatThisComputerPlaysAlone) {
  // Recording what this computer plays, or taking its sound for the TV,
  // sets no sink of the user's to a shorter latency, nor PipeWire's graph
  // to a shorter cycle than its default (1024 frames): the shorter it is,
  // the more the computer's own sound drops out on a busy machine.
  for (const auto server : {PulseDaemon::Server::pulseAudio, PulseDaemon::Server::pipeWire}) {
    for (const bool muteMac : {false, true}) {
      const bool pipeWire = server == PulseDaemon::Server::pipeWire;
      SCOPED_TRACE(std::string(pipeWire ? "PipeWire" : "PulseAudio") + (muteMac ? ", muted here" : ", heard here"));
      std::string whyNot;
      auto daemon = PulseDaemon::start(whyNot, server);
      if (!daemon && whyNot.find("not installed") != std::string::npos) continue;
      ASSERT_TRUE(daemon) << whyNot;
      auto sound = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
      ASSERT_TRUE(sound) << whyNot;
      auto tone = daemon->playTone(0.5);
      ASSERT_TRUE(eventually([&] { return !daemon->streamSinks().empty(); }));
      const std::optional<long> before = configuredLatency(*daemon, "ci_sink");
      ASSERT_TRUE(before);

      std::atomic<int> buffers = 0;
      auto made = sound->makeTap(muteMac, [](std::function<void()> task) { task(); },
                                 [&](const audio::PcmPayload&, std::optional<std::int64_t>) { ++buffers; });
      ASSERT_TRUE(made.tap);
      ASSERT_FALSE(made.tap->start());
      ASSERT_TRUE(eventually([&] { return buffers > 10; }));

      if (pipeWire) {
        const std::optional<long> cycle = askedCycle(*daemon);
        ASSERT_TRUE(cycle);
        EXPECT_GE(*cycle, 1024);
      } else {
        const std::optional<long> after = configuredLatency(*daemon, "ci_sink");
        ASSERT_TRUE(after);
        EXPECT_GE(*after, *before);
      }
      made.tap->stop();
    }
  }
}

TEST_F(SoundUnderLoad, AStarvedProcessSendsTheToneAtItsPitchWithoutGapsFromTheFirstSecond) {
  struct Case {
    const char* server;
    PulseDaemon::Server kind;
    std::chrono::milliseconds first;
  };
  const std::vector<Case> cases = {
      {"PulseAudio", PulseDaemon::Server::pulseAudio, 400ms},
      {"PipeWire", PulseDaemon::Server::pipeWire, 400ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    std::string whyNot;
    std::optional<Heard> heard = hear(c.kind, c.first, whyNot);
    if (!heard && whyNot.find("not installed") != std::string::npos) continue;
    ASSERT_TRUE(heard) << whyNot;
    ASSERT_GE(heard->packets.size(), 12u * 50);

    // The presentation times follow one another, packet after packet: no
    // hole of 2 ms or more, never back over sound already sent.
    for (std::size_t i = 1; i < heard->packets.size(); ++i) {
      const std::int64_t step = heard->packets[i].pts - heard->packets[i - 1].pts;
      ASSERT_GT(step, kPacketFrames * 1'000'000 / static_cast<std::int64_t>(kRate) - 1000) << "packet " << i;
      ASSERT_LT(step, kPacketFrames * 1'000'000 / static_cast<std::int64_t>(kRate) + 2000) << "packet " << i;
    }

    SoundPackets units;
    for (const Encoded& packet : heard->packets) units.push_back(packet.bytes);
    writeOggOpus(dir / "sound.opus", units);
    auto decoded = decodedSound(dir / "sound.opus");
    ASSERT_TRUE(decoded);
    const std::vector<double> pitches = pitchPerSecond(*decoded, heard->packets);
    ASSERT_GE(pitches.size(), 10u);
    std::string heardPitches;
    for (double pitch : pitches) heardPitches += std::to_string(pitch).substr(0, 5) + " ";
    for (std::size_t second = 0; second < pitches.size(); ++second) {
      EXPECT_NEAR(pitches[second], kToneHz, kToneHz / 100) << "second " << second << " of " << heardPitches;
    }
    // The sound breaks only where the sink's own sound did (the witness
    // heard more of it: from before our first packet to after our last),
    // and once more where a late first arrival moved the placement and the
    // stale sound was dropped.
    std::vector<float> witnessed;
    for (std::size_t i = 0; i < heard->sink.size(); i += 2) witnessed.push_back(heard->sink[i]);
    const std::vector<double> ours = breaks(*decoded), sinks = breaks(witnessed);
    EXPECT_LE(ours.size(), sinks.size() + 1) << "breaks at (ms) " << listed(ours) << "; in the sink " << listed(sinks);
  }
}

}  // namespace
}  // namespace pelorin::testing
