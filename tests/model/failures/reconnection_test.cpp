// Bookkeeping of resumes, and the sound checks that switch a TV's codec.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/early_sound_stalls.h"
#include "model/reconnection_state.h"

namespace pelorin {
namespace {

// The flag sets both the device id and the request's own AirPlay field, so the two agree in each
// case.
CastSessionRequest request(bool airPlay) {
  return CastSessionRequest{airPlay ? "airplay:tv" : "cast-1", "Salon", DeviceProfile(),
                            CastSourceIdentity{CastSourceIdentity::Extended{}}, airPlay};
}

TEST(ReconnectionState, InterruptKeepsOnlyARetriedCastRequest) {
  struct Case {
    CastFailureDisposition disposition;
    bool enabled;
    std::optional<bool> airPlayRequest;  // nothing: no request kept
    bool waits;
  };
  // The first row meets all the conditions for a resume; each later row breaks exactly one of
  // them: the switch, the disposition, the kind of request, or its presence.
  const std::vector<Case> cases = {
      {CastFailureDisposition::retry, true, false, true},
      {CastFailureDisposition::retry, false, false, false},
      {CastFailureDisposition::end, true, false, false},
      {CastFailureDisposition::retry, true, true, false},
      {CastFailureDisposition::retry, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The fields start away from their defaults, so a reset and a value left alone can be told
    // apart afterwards.
    ReconnectionState state;
    state.enabled = c.enabled;
    state.asleep = true;
    if (c.airPlayRequest) state.request = request(*c.airPlayRequest);
    state.attempts = 3;
    state.established = true;
    state.revision = 10;
    state.interrupt(c.disposition);
    SCOPED_TRACE(::testing::Message() << "disposition " << static_cast<int>(c.disposition) << " enabled "
                                      << c.enabled);
    EXPECT_EQ(state.waiting, c.waits);
    EXPECT_EQ(state.request.has_value(), c.waits);
    EXPECT_EQ(state.attempts, c.waits ? 3 : 0);
    EXPECT_EQ(state.established, c.waits);
    // From 10, an interruption that keeps the request moves the revision one step, and one that
    // drops it moves it two.
    EXPECT_EQ(state.revision, c.waits ? 11u : 12u);
    // The user's switch and the sleep flag are not part of the resume being dropped: both outcomes
    // leave them as they were.
    EXPECT_EQ(state.enabled, c.enabled);
    EXPECT_TRUE(state.asleep);
  }
}

TEST(ReconnectionState, DelaysGrowToThirtySecondsAndNeverStop) {
  ReconnectionState state;
  state.enabled = true;
  state.request = request(false);
  state.waiting = true;
  std::vector<double> delays;
  // A missing delay would show up as -1 in the list instead of ending the test on an empty
  // optional.
  for (int i = 0; i < 8; ++i) delays.push_back(state.nextDelay().value_or(-1));
  EXPECT_EQ(delays, (std::vector<double>{2, 4, 8, 15, 30, 30, 30, 30}));
  // The count stops at 5, the step that first gives 30 seconds, although eight delays were handed
  // out.
  EXPECT_EQ(state.attempts, 5);
}

TEST(ReconnectionState, NoDelayWhenNoResumeIsDue) {
  // Each round takes away one condition and keeps the other three: 0 the switch, 1 the waiting
  // flag, 2 the request, 3 being awake.
  for (int off = 0; off < 4; ++off) {
    ReconnectionState state;
    state.enabled = off != 0;
    state.waiting = off != 1;
    if (off != 2) state.request = request(false);
    state.asleep = off == 3;
    state.attempts = 2;
    // A refused call must not use up an attempt or move the revision.
    const auto revision = state.revision;
    EXPECT_EQ(state.nextDelay(), std::nullopt) << off;
    EXPECT_EQ(state.attempts, 2);
    EXPECT_EQ(state.revision, revision);
  }
}

TEST(SoundUnanswered, NeedsAudioSentUnacknowledgedWhileVideoIsAnswered) {
  // A sample that counts as unanswered; each case below changes at most one field, so a false
  // result points at that field.
  SenderTelemetry answered;
  answered.audioActive = 1;
  answered.audioAcknowledged = 0;
  answered.audioFrames = 40;
  answered.audioUnacknowledgedMilliseconds = 800;
  answered.roundTripMilliseconds = 12;
  struct Case {
    const char* name;
    void (*change)(SenderTelemetry&);
    double seconds;
    bool unanswered;
  };
  // The wait is measured against the seconds passed in: at 0.8 s, 800 ms is enough and 799.5 is
  // not, while at 0.3 s, 300 ms is enough. An absent field counts as not met.
  const std::vector<Case> cases = {
      {"800 ms at 0.8 s", [](SenderTelemetry&) {}, 0.8, true},
      {"800 ms at 0.3 s", [](SenderTelemetry&) {}, 0.3, true},
      {"799 ms at 0.8 s", [](SenderTelemetry& s) { s.audioUnacknowledgedMilliseconds = 799.5; }, 0.8, false},
      {"300 ms at 0.3 s", [](SenderTelemetry& s) { s.audioUnacknowledgedMilliseconds = 300; }, 0.3, true},
      {"no round trip", [](SenderTelemetry& s) { s.roundTripMilliseconds = 0; }, 0.8, false},
      {"audio not active", [](SenderTelemetry& s) { s.audioActive = 0; }, 0.8, false},
      {"audioActive absent", [](SenderTelemetry& s) { s.audioActive.reset(); }, 0.8, false},
      {"acknowledged", [](SenderTelemetry& s) { s.audioAcknowledged = 1; }, 0.8, false},
      {"acknowledgement absent", [](SenderTelemetry& s) { s.audioAcknowledged.reset(); }, 0.8, false},
      {"no frames", [](SenderTelemetry& s) { s.audioFrames = 0; }, 0.8, false},
      {"frames absent", [](SenderTelemetry& s) { s.audioFrames.reset(); }, 0.8, false},
      {"wait absent", [](SenderTelemetry& s) { s.audioUnacknowledgedMilliseconds.reset(); }, 0.3, false},
  };
  for (const auto& c : cases) {
    SenderTelemetry sample = answered;
    c.change(sample);
    EXPECT_EQ(soundUnanswered(sample, c.seconds), c.unanswered) << c.name;
  }
}

TEST(EarlySoundStalls, SecondEarlyStallInARowOfOneTVSwitches) {
  struct Step {
    const char* device;
    bool early;
    bool switches;
  };
  // Count for "a": 1, back to 0 on the late stall, then 1, 2 and 3, switching from 2 on. "b"
  // reaches 2 although stalls of "a" came in between, because a row is counted per TV.
  const std::vector<Step> steps = {
      {"a", true, false}, {"b", true, false},  // each TV counts for itself
      {"a", false, false},                     // a late stall starts again
      {"a", true, false}, {"a", true, true},  {"a", true, true}, {"b", true, true},
      {"c", false, false},
  };
  EarlySoundStalls stalls;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(stalls.cut(steps[i].device, steps[i].early), steps[i].switches) << "step " << i;
  }
  // A late stall of a TV not seen before still leaves an entry, at 0.
  EXPECT_EQ(stalls.counts, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}, {"c", 0}}));
}

}  // namespace
}  // namespace pelorin
