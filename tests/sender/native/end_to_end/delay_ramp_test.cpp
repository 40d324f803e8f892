// The extra delay's ramp and the sound's skip budget, on the virtual clock
// against the receiver simulator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "session_fixture.h"

namespace pelo::testing {
namespace {

constexpr std::int64_t kFrameInterval = 33'333;
constexpr std::int64_t kOpusPacket = 20'000;

struct MediaState {
  std::int64_t applied_extra_us;
  std::int64_t skip_budget_us;
  std::uint64_t sound_restarts;
  std::uint64_t audio_skipped;
};

MediaState Read(VirtualSession& v) {
  return OnSenderThread(*v.session, [&] {
    const NativeSender& s = *v.session;
    return MediaState{s.applied_extra_delay_us(), s.audio_skip_budget_us(), s.media_counters().sound_restarts,
                      s.media_counters().audio_skipped_for_delay};
  });
}

// Video and audio time stamps of one session, each stream advancing at its
// own pace.
struct Clocks {
  std::int64_t video = HostClockNow();
  std::int64_t audio = video;
  std::int64_t NextVideo() { return video += kFrameInterval; }
  std::int64_t NextAudio() { return audio += kOpusPacket; }
};

// Key frames only, so that no dependency drop can hold a frame back before
// the ramp; one frame interval of virtual time passes before each (the
// packet router paces on that clock), and each is waited for at the receiver.
void SendKeyFrame(VirtualSession& v, std::int64_t pts) {
  const std::size_t before = v.receiver.frames(0).size();
  v.Advance(std::chrono::microseconds(kFrameInterval), std::chrono::microseconds(kFrameInterval));
  v.Frame(800, pts, true);
  ASSERT_TRUE(v.receiver.waitForFrames(0, before + 1)) << "frame at " << pts;
  // Its acknowledgement came back within the exchange: nothing is in flight
  // (the admission horizon is unbounded), so no frame meets a full window.
  ASSERT_TRUE(v.session->CanEncode(std::numeric_limits<std::int64_t>::max())) << "frame at " << pts;
}

TEST(DelayRampTest, ExtraDelayRampsUpFourAndDownOneMillisecondPerFrame) {
  struct Case {
    const char* name;
    VirtualSession::Environment environment;
    bool audio_before_rise;         // the audio extra delay is set at 0, else at the top (100 ms)
    std::int64_t restart_budget;    // added once the rise is complete
    std::int64_t budget_per_step;   // added by each 1 ms step down
  };
  const Case cases[] = {
      {"sound set at the top", {}, false, 0, 1000},
      {"sound set before the rise", {}, true, 0, 0},
      {"skip-on-ramp off", {{"ORVANTA_SKIP_ON_RAMP", "0"}}, false, 0, 0},
      // 200 ms of playout + 0 ms of the sound's extra delay, + 40 ms.
      {"sound restart", {{"ORVANTA_SOUND_RESTART", "1"}}, true, 240'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualSession v(SessionShape{}, {}, nullptr, c.environment);
    ASSERT_EQ(v.calls.count(1), 1u);
    Clocks t;
    SendKeyFrame(v, t.video);  // sets the media anchor with no extra delay
    EXPECT_EQ(Read(v).applied_extra_us, 0);
    if (c.audio_before_rise) v.Audio(200, t.audio);

    v.session->SetExtraDelay(100);
    for (int k = 1; k <= 26; ++k) {
      SendKeyFrame(v, t.NextVideo());
      const MediaState s = Read(v);
      ASSERT_EQ(s.applied_extra_us, std::min(k * 4000, 100'000)) << "frame " << k;
      EXPECT_EQ(s.sound_restarts, k >= 25 && c.restart_budget > 0 ? 1u : 0u) << "frame " << k;
      EXPECT_EQ(s.skip_budget_us, k >= 25 ? c.restart_budget : 0) << "frame " << k;
    }
    if (!c.audio_before_rise) v.Audio(200, t.audio);

    v.session->SetExtraDelay(0);
    for (int k = 1; k <= 101; ++k) {
      SendKeyFrame(v, t.NextVideo());
      const MediaState s = Read(v);
      const int steps = std::min(k, 100);
      ASSERT_EQ(s.applied_extra_us, 100'000 - steps * 1000) << "frame " << k;
      ASSERT_EQ(s.skip_budget_us, c.restart_budget + steps * c.budget_per_step) << "frame " << k;
    }
    EXPECT_EQ(Read(v).sound_restarts, c.restart_budget > 0 ? 1u : 0u);

    // The sound then skips one packet per 20 ms of budget and sends the next.
    const std::int64_t budget = Read(v).skip_budget_us;
    const std::uint64_t skips = static_cast<std::uint64_t>(budget / kOpusPacket);
    for (std::uint64_t i = 0; i <= skips; ++i) v.Audio(200, t.NextAudio());
    ASSERT_TRUE(v.receiver.waitForFrames(1, 2));
    const auto audio = v.receiver.frames(1);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[1].rtpTimestamp, static_cast<std::uint32_t>((skips + 1) * 960));
    const MediaState after = Read(v);
    EXPECT_EQ(after.audio_skipped, skips);
    EXPECT_EQ(after.skip_budget_us, budget - static_cast<std::int64_t>(skips) * kOpusPacket);
    EXPECT_EQ(v.receiver.frames(0).size(), 128u);
    EXPECT_TRUE(v.calls.failures().empty());
  }
}

TEST(DelayRampTest, ExtraDelaySetBeforeTheFirstFrameAppliesAtOnce) {
  VirtualSession v(SessionShape{});
  v.session->SetExtraDelay(100);
  SendKeyFrame(v, HostClockNow());
  EXPECT_EQ(Read(v).applied_extra_us, 100'000);
}

// A skip budget of 45 ms, built the way a session builds one: the extra
// delay rises to 45 ms, the sound starts there, and the delay falls to 0.
void BuildSkipBudget(VirtualSession& v, Clocks& t) {
  SendKeyFrame(v, t.video);
  v.session->SetExtraDelay(45);
  for (int k = 0; k < 12; ++k) SendKeyFrame(v, t.NextVideo());
  ASSERT_EQ(Read(v).applied_extra_us, 45'000);
  v.Audio(200, t.audio);
  v.session->SetExtraDelay(0);
  for (int k = 0; k < 45; ++k) SendKeyFrame(v, t.NextVideo());
  const MediaState s = Read(v);
  ASSERT_EQ(s.applied_extra_us, 0);
  ASSERT_EQ(s.skip_budget_us, 45'000);
}

TEST(DelayRampTest, OpusPacketsAreSkippedWhileTheBudgetLastsAndAPauseEmptiesIt) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> packets;   // µs after the first packet
    std::vector<std::int64_t> received;  // µs after the first packet, the first one excluded
    std::uint64_t skipped;
    std::int64_t budget_left;
  };
  const Case cases[] = {
      {"two skipped, the third sent", {20'000, 40'000, 60'000}, {60'000}, 2, 5'000},
      {"a pause of 200 ms keeps the budget", {200'000}, {}, 1, 25'000},
      {"a pause of 250 ms empties it", {250'000, 270'000}, {250'000, 270'000}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualSession v(SessionShape{});
    ASSERT_EQ(v.calls.count(1), 1u);
    Clocks t;
    BuildSkipBudget(v, t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    for (const std::int64_t offset : c.packets) v.Audio(200, t.audio + offset);
    const std::size_t expected = 1 + c.received.size();
    ASSERT_TRUE(v.receiver.waitForFrames(1, expected));
    v.Exchange();
    const auto audio = v.receiver.frames(1);
    ASSERT_EQ(audio.size(), expected);
    for (std::size_t i = 0; i < c.received.size(); ++i) {
      EXPECT_EQ(audio[i + 1].frameId, i + 1);  // a skipped packet takes no frame id
      EXPECT_EQ(audio[i + 1].rtpTimestamp, static_cast<std::uint32_t>(c.received[i] * 48 / 1000));
    }
    const MediaState s = Read(v);
    EXPECT_EQ(s.audio_skipped, c.skipped);
    EXPECT_EQ(s.skip_budget_us, c.budget_left);
    EXPECT_EQ(v.session->audio_drops(), 0u);
  }
}

}  // namespace
}  // namespace pelo::testing
