#pragma once
// A private PulseAudio daemon, our backend connected to it, and a tap on it
// whose sound is gathered per channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/system_audio_tap.h"
#include "platform/audio/pulse/pulse_audio_system.h"
#include "support/pulse_daemon.h"

namespace pelorin {

// Polls `done` until it holds, for at most `limit` of real time (sound flows
// in real time; a busy machine only makes this slower).
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    daemon = testing::PulseDaemon::start(whyNot);
    if (!daemon) {
      if (whyNot.find("not installed") != std::string::npos) GTEST_SKIP() << whyNot;
      FAIL() << whyNot;
    }
    system = audio::PulseAudioSystem::connect(daemon->server(), whyNot);
    ASSERT_TRUE(system) << whyNot;
  }

  void makeTap() {
    tap = SystemAudioTap::make(*system, audioQueue, false);
    tap->onAudio = [this](const audio::PcmBuffer& buffer, std::int64_t presentation) {
      std::lock_guard lock(mutex_);
      const std::uint32_t frames = buffer.readableFrames();
      for (std::uint32_t frame = 0; frame < frames; ++frame) {
        float value;
        std::memcpy(&value, buffer.channels[0].data() + frame * sizeof(float), sizeof value);
        left_.push_back(value);
      }
      stamps_.push_back(presentation);
    };
    tap->onLevel = [this](const MacVolume& level) {
      std::lock_guard lock(mutex_);
      levels_.push_back(level);
    };
  }

  // The loudest sample of the last `frames` frames heard, once that many came.
  std::optional<float> recentPeak(std::size_t frames) {
    std::lock_guard lock(mutex_);
    if (left_.size() < frames) return std::nullopt;
    float loudest = 0;
    for (auto it = left_.end() - static_cast<std::ptrdiff_t>(frames); it != left_.end(); ++it) {
      loudest = std::max(loudest, std::fabs(*it));
    }
    return loudest;
  }
  bool peakNear(float expected, float tolerance) {
    // 100 ms: over forty periods of the tone, and newer than any glide.
    auto heard = recentPeak(4800);
    return heard && std::fabs(*heard - expected) <= tolerance;
  }
  std::vector<MacVolume> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  std::vector<std::int64_t> stamps() {
    std::lock_guard lock(mutex_);
    return stamps_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    left_.clear();
  }

  std::unique_ptr<testing::PulseDaemon> daemon;
  std::unique_ptr<audio::PulseAudioSystem> system;
  base::SerialQueue audioQueue{"app.pelorin.capture.audio"};
  std::shared_ptr<SystemAudioTap> tap;

 private:
  std::mutex mutex_;
  std::vector<float> left_;
  std::vector<std::int64_t> stamps_;
  std::vector<MacVolume> levels_;
};

inline bool isTapSink(const std::string& sink) { return sink.rfind(audio::PulseAudioSystem::kSinkPrefix, 0) == 0; }

}  // namespace pelorin
