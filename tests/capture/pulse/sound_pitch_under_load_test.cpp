// A 440 Hz tone played into PipeWire's PulseAudio server leaves the Opus
// encoder at 440 Hz, second after second, while our process is kept from
// running: each decoded sample is placed at its presentation time, as a TV
// plays it, so any squeeze, stretch or repeat of the times is heard as a
// change of pitch.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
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

// The tone's pitch in each whole second of presentation time, from packet
// `from` on: its periods (between rising zero crossings of swings wider than
// ±0.1) per second, each period timed by the presentation times of its ends.
// `decoded` holds the packets' sound in their order. A period whose length in
// samples is not the tone's is a gap the sink's own sound had (a busy machine
// makes the sound server miss a cycle now and then; every recording of the
// sink has it): it is no period of the tone, and left out.
std::vector<double> pitchPerSecond(const std::vector<float>& decoded, const std::vector<Encoded>& packets,
                                   std::size_t from) {
  auto at = [&](std::size_t sample) {
    const std::size_t packet = std::min(sample / kPacketFrames, packets.size() - 1);
    return packets[packet].pts + static_cast<std::int64_t>(
                                     std::llround(static_cast<double>(sample % kPacketFrames) * 1e6 / kRate));
  };
  const std::int64_t first = packets[from].pts;
  const std::int64_t whole = (packets.back().pts - first) / 1'000'000;
  struct Window {
    int periods = 0;
    std::int64_t micros = 0;
  };
  std::vector<Window> windows(static_cast<std::size_t>(std::max<std::int64_t>(whole, 0)));
  const double samplesPerPeriod = kRate / kToneHz;
  std::optional<std::size_t> lastRise;
  bool low = false;
  for (std::size_t i = 1; i < decoded.size(); ++i) {
    low = low || decoded[i] < -0.1f;
    if (!(low && decoded[i - 1] < 0 && decoded[i] >= 0)) continue;
    low = false;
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

class SoundPitchOnPipeWire : public CaptureFixture {
 protected:
  void SetUp() override {
    std::string whyNot;
    daemon = PulseDaemon::start(whyNot, PulseDaemon::Server::pipeWire);
    if (!daemon) {
      if (whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
      FAIL() << whyNot;
    }
    std::shared_ptr<audio::PulseAudioSystem> connected = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    ASSERT_TRUE(connected) << whyNot;
    sound = connected;
    tone = daemon->playTone(0.5);
  }
  void TearDown() override { capture.reset(); }

  std::size_t heard() {
    std::lock_guard lock(packetMutex);
    return packets.size();
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::shared_ptr<audio::PulseAudioSystem> sound;
  std::unique_ptr<BackgroundProcess> tone;
  TempDir dir;
  std::mutex packetMutex;
  std::vector<Encoded> packets;
};

TEST_F(SoundPitchOnPipeWire, AStarvedProcessSendsTheToneAtItsPitch) {
  capture = makeCapture([&](ScreenCapture::Wiring& wiring) {
    wiring.audioSystem = sound;
    wiring.audioConverters = std::make_shared<encoder::FfmpegAudioConverterFactory>();
  });
  capture->setOnAudio([this](const std::vector<std::uint8_t>& packet, std::int64_t pts) {
    std::lock_guard lock(packetMutex);
    packets.push_back({packet, pts});
  });
  auto started = run(capture->start({filterOf(left)}, {std::nullopt}, quality(), true, AudioCodec::opus, {left}));
  ASSERT_TRUE(finish(started));
  ASSERT_NO_THROW(started.result());
  // The tone flows before the machine gets busy.
  ASSERT_TRUE(eventually([&] {
    queue.runUntilIdle();
    return heard() >= 50;
  }));
  // Then our process is kept from running for 3 s at once (a backlog
  // builds up in the server and drains for seconds), and after that for
  // 300 ms of every second, over 12 s of sound.
  const std::size_t from = heard();
  {
    Starvation busy(3s, 300ms, 1s);
    ASSERT_TRUE(busy.started());
    ASSERT_TRUE(eventually(
        [&] {
          queue.runUntilIdle();
          return heard() >= from + 12 * 50;
        },
        std::chrono::seconds(120)));
  }
  auto stoppedCapture = run(capture->stop());
  ASSERT_TRUE(finish(stoppedCapture));

  std::vector<Encoded> kept;
  {
    std::lock_guard lock(packetMutex);
    kept = packets;
  }
  SoundPackets units;
  for (const Encoded& packet : kept) units.push_back(packet.bytes);
  writeOggOpus(dir / "sound.opus", units);
  auto decoded = decodedSound(dir / "sound.opus");
  ASSERT_TRUE(decoded);
  const std::vector<double> pitches = pitchPerSecond(*decoded, kept, from);
  ASSERT_GE(pitches.size(), 10u);
  std::string heardPitches;
  for (double pitch : pitches) heardPitches += std::to_string(pitch).substr(0, 5) + " ";
  for (std::size_t second = 0; second < pitches.size(); ++second) {
    EXPECT_NEAR(pitches[second], kToneHz, kToneHz / 100) << "second " << second << " of " << heardPitches;
  }
}

}  // namespace
}  // namespace pelorin::testing
