#include "platform/audio/sample_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::audio {
namespace {

// A sound server hands a monitor's sound over in blocks of 10 ms: block k is
// complete at (k + 1) × 10 ms. The reader sees one block at a time and takes
// it as captured one block before it read it, as the tap does.
constexpr double kRate = 48000;
constexpr std::int64_t kBlock = 480;
constexpr std::int64_t kBlockNanos = 10'000'000;
constexpr double kTone = 440;

struct Stall {
  std::int64_t at;        // ns
  std::int64_t duration;  // ns
};

// When each block is read: half a millisecond after it is complete, except
// that a stall keeps the reader away, after which it works through the
// backlog at one block every `drain` ns.
std::vector<std::int64_t> readTimes(int blocks, std::vector<Stall> stalls, std::int64_t drain) {
  std::vector<std::int64_t> times;
  std::int64_t now = 0;
  std::size_t next = 0;
  for (int k = 0; k < blocks; ++k) {
    const std::int64_t complete = (k + 1) * kBlockNanos;
    if (next < stalls.size() && now >= stalls[next].at) now += stalls[next++].duration;
    now = now < complete ? complete + 500'000 : now + drain;
    times.push_back(now);
  }
  return times;
}

struct Stamped {
  std::int64_t block;  // the block's index in the sound played
  std::int64_t stamp;
};

// The tone's pitch in each whole second of stamps, from the first: its zero
// crossings, with every frame at its block's stamp plus its place in the
// block (frames in the order delivered).
std::vector<double> pitchPerSecond(const std::vector<Stamped>& blocks) {
  struct Window {
    int crossings = 0;
    std::optional<bool> negative;  // of the window's latest frame
  };
  const std::int64_t first = blocks.front().stamp;
  const std::int64_t whole = (blocks.back().stamp - first) / 1'000'000'000;
  std::vector<Window> windows(static_cast<std::size_t>(std::max<std::int64_t>(whole, 0)));
  for (const Stamped& block : blocks) {
    for (std::int64_t i = 0; i < kBlock; ++i) {
      const std::int64_t at = block.stamp + static_cast<std::int64_t>(std::llround(static_cast<double>(i) * 1e9 / kRate));
      if (at < first) continue;
      const auto index = static_cast<std::size_t>((at - first) / 1'000'000'000);
      if (index >= windows.size()) continue;
      const double frame = static_cast<double>(block.block * kBlock + i);
      const bool negative = std::sin(2 * M_PI * kTone * frame / kRate + 0.3) < 0;
      Window& window = windows[index];
      if (window.negative && *window.negative != negative) ++window.crossings;
      window.negative = negative;
    }
  }
  std::vector<double> pitches;
  for (const Window& window : windows) pitches.push_back(window.crossings / 2.0);
  return pitches;
}

// The stamps of the blocks delivered (`lost` ones never are, and the clock
// does not know), each as `now − one block` at its read time.
std::vector<Stamped> stampAll(SampleClock& clock, const std::vector<std::int64_t>& reads,
                              const std::vector<bool>& lost = {}) {
  std::vector<Stamped> stamped;
  for (std::size_t k = 0; k < reads.size(); ++k) {
    if (k < lost.size() && lost[k]) continue;
    stamped.push_back({static_cast<std::int64_t>(k), clock.stamp(reads[k] - kBlockNanos, kBlock)});
  }
  return stamped;
}

TEST(SampleClock, ABusyMachineNeitherSqueezesNorStretchesTheSound) {
  // Ten seconds of load: the reader is kept away 400 ms every 1.5 s and
  // catches up a quarter faster than real time, so a backlog rises and drains
  // and every arrival is late for seconds on end; then the load ends.
  std::vector<Stall> stalls;
  for (int i = 0; i < 7; ++i) stalls.push_back({3'000'000'000 + i * 1'500'000'000LL, 400'000'000});
  SampleClock clock(kRate);
  const std::vector<Stamped> stamped = stampAll(clock, readTimes(2000, stalls, 8'000'000));

  const std::vector<double> pitches = pitchPerSecond(stamped);
  ASSERT_GE(pitches.size(), 18u);
  for (std::size_t second = 0; second < pitches.size(); ++second) {
    EXPECT_NEAR(pitches[second], kTone, 1.0) << "second " << second;
  }
  // And each block keeps the time it was captured at.
  std::int64_t worst = 0;
  for (const Stamped& block : stamped) worst = std::max<std::int64_t>(worst, std::llabs(block.stamp - block.block * kBlockNanos));
  EXPECT_LE(worst, 1'000'000);
}

TEST(SampleClock, HolesAndLostSoundKeepTheStampsOnTheCaptureTimes) {
  // 300 ms from 5 s on: a hole the server reports is counted at once; sound
  // it lost without a word shows as arrivals steadily late, and after a
  // window of them the stamps are placed again.
  struct Case {
    std::string what;
    bool reported;
    std::int64_t settledAfter;  // blocks after the gap
  };
  const std::vector<Case> cases = {
      {"a hole", true, 0},
      {"sound lost", false, static_cast<std::int64_t>(SampleClock::kWindowSeconds * 100) + 1},
  };
  for (const Case& c : cases) {
    SampleClock clock(kRate);
    const std::vector<std::int64_t> reads = readTimes(1500, {}, 0);
    std::vector<Stamped> stamped;
    for (std::size_t k = 0; k < reads.size(); ++k) {
      const bool inGap = k >= 500 && k < 530;
      if (inGap) {
        if (c.reported) clock.skip(kBlock);
        continue;
      }
      // Unreported, the lost sound is simply missing from the count.
      const std::int64_t stamp = clock.stamp(reads[k] - kBlockNanos, kBlock);
      const std::int64_t truth = static_cast<std::int64_t>(k) * kBlockNanos;
      if (k < 500 || k >= 530 + static_cast<std::size_t>(c.settledAfter)) {
        ASSERT_LE(std::llabs(stamp - truth), SampleClock::kTolerance) << c.what << ", block " << k;
      }
      stamped.push_back({static_cast<std::int64_t>(k), stamp});
    }
    // Once settled, no more moves: the count alone advances the stamps.
    const Stamped& last = stamped.back();
    const Stamped& settled = stamped[stamped.size() - 300];
    EXPECT_EQ(last.stamp - settled.stamp, (last.block - settled.block) * kBlockNanos) << c.what;
  }
}

}  // namespace
}  // namespace pelorin::audio
