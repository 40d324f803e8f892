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
  std::int64_t stamp;  // of its first frame delivered
  std::int64_t from = 0;  // frames dropped at its front (stale)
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
    for (std::int64_t i = block.from; i < kBlock; ++i) {
      const std::int64_t at =
          block.stamp + static_cast<std::int64_t>(std::llround(static_cast<double>(i - block.from) * 1e9 / kRate));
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

// When the first frame delivered of a block was captured.
std::int64_t capturedAt(const Stamped& block) {
  return block.block * kBlockNanos + static_cast<std::int64_t>(std::llround(static_cast<double>(block.from) * 1e9 / kRate));
}

// The stamps of the blocks delivered (`lost` ones never are, and the clock
// does not know), each as `now − one block` at its read time.
std::vector<Stamped> stampAll(SampleClock& clock, const std::vector<std::int64_t>& reads,
                              const std::vector<bool>& lost = {}) {
  std::vector<Stamped> stamped;
  for (std::size_t k = 0; k < reads.size(); ++k) {
    if (k < lost.size() && lost[k]) continue;
    const SampleClock::Stamp stamp = clock.stamp(reads[k] - kBlockNanos, kBlock);
    if (stamp.stale < kBlock) stamped.push_back({static_cast<std::int64_t>(k), stamp.time, stamp.stale});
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
  for (const Stamped& block : stamped) worst = std::max<std::int64_t>(worst, std::llabs(block.stamp - capturedAt(block)));
  EXPECT_LE(worst, 1'000'000);
}

TEST(SampleClock, LateStartsStallsAndDrainsMoveThePlacementOnceAndKeepThePitch) {
  // The reader is kept away at the start (a late first arrival) or after a
  // good start, then works through the backlog at any rate: at once, or
  // one block every 5, 8 or 9.5 ms. The placement may move once, and the
  // stamps never leave a gap nor run back over sound already stamped.
  struct Case {
    std::int64_t stallAt;  // ns
    std::int64_t late;     // ns
  };
  const std::vector<Case> stalls = {
      {0, 0}, {0, 120'000'000}, {0, 400'000'000}, {3'000'000'000, 120'000'000}, {3'000'000'000, 400'000'000}};
  const std::vector<std::int64_t> drains = {0, 5'000'000, 8'000'000, 9'500'000};
  for (const Case& c : stalls) {
    for (const std::int64_t drain : drains) {
      const std::string what = "stall of " + std::to_string(c.late / 1'000'000) + " ms at " +
                               std::to_string(c.stallAt / 1'000'000) + " ms, drain of a block every " +
                               std::to_string(drain / 1000) + " µs";
      std::vector<Stall> stall;
      if (c.late > 0) stall.push_back({c.stallAt, c.late});
      SampleClock clock(kRate);
      const std::vector<Stamped> stamped = stampAll(clock, readTimes(1600, stall, drain));

      const std::vector<double> pitches = pitchPerSecond(stamped);
      ASSERT_GE(pitches.size(), 14u) << what;
      for (std::size_t second = 0; second < pitches.size(); ++second) {
        EXPECT_NEAR(pitches[second], kTone, kTone / 100) << what << ", second " << second;
      }
      int moves = 0;
      std::int64_t widest = 0, furthestBack = 0;
      for (std::size_t i = 1; i < stamped.size(); ++i) {
        const Stamped& before = stamped[i - 1];
        const Stamped& block = stamped[i];
        const std::int64_t end =
            before.stamp + static_cast<std::int64_t>(std::llround(static_cast<double>(kBlock - before.from) * 1e9 / kRate));
        widest = std::max(widest, block.stamp - end);
        furthestBack = std::max(furthestBack, end - block.stamp);
        const std::int64_t lateBefore = before.stamp - capturedAt(before);
        if (std::llabs(block.stamp - capturedAt(block) - lateBefore) > 1'000'000) ++moves;
      }
      EXPECT_LE(moves, 1) << what;
      EXPECT_LT(widest, 2'000'000) << what << ": a gap";
      EXPECT_LE(furthestBack, 1'000) << what << ": stamps ran back";
      // In the end each block carries the time it was captured at.
      EXPECT_LE(std::llabs(stamped.back().stamp - capturedAt(stamped.back())), SampleClock::kTolerance) << what;
    }
  }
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
      const std::int64_t stamp = clock.stamp(reads[k] - kBlockNanos, kBlock).time;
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
