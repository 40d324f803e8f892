// The receiver simulator's failure switches as a session sees them: a TV
// without 4K refuses the OFFER, a TV that plays the picture never takes the
// sound.
#include <gtest/gtest.h>
#include <json/json.h>

#include "session_fixture.h"

namespace pelo::testing {
namespace {

using pelorin::testing::CastReceiverSimulator;
using namespace std::chrono_literals;

// Both sizes run with the same switch on, so the accepted 1080p case shows that the refusal comes
// from the picture size and not from the switch itself.
TEST(ReceiverSwitchesTest, RefusesOnlyPicturesAbove1080p) {
  struct Case {
    std::int32_t width, height;
    bool refused;
  };
  for (const Case c : {Case{3840, 2160, true}, Case{1920, 1080, false}}) {
    SCOPED_TRACE(c.width);
    SessionShape shape;
    shape.width = c.width;
    shape.height = c.height;
    CastReceiverSimulator::AnswerOptions options;
    options.refuseAbove1080p = true;
    VirtualSession v(shape, options);
    if (!c.refused) {
      EXPECT_EQ(v.calls.count(kNegotiated), 1u);
      EXPECT_TRUE(v.calls.failures().empty());
      // An accepted session has no failure to examine, and `failures().front()` below needs one.
      continue;
    }
    ASSERT_EQ(v.calls.failures().size(), 1u);
    const Call failure = v.calls.failures().front();
    EXPECT_EQ(failure.kind, 6);
    // Only the end of the text is matched: the size, the rate and the advice to try 720p.
    EXPECT_NE(failure.message.find("(3840 × 2160 à 30 i/s). Essayez le réglage 720p."), std::string::npos)
        << failure.message;
    EXPECT_EQ(v.calls.count(kNegotiated), 0u);
  }
}

TEST(ReceiverSwitchesTest, SoundNeverAcknowledgedWhileThePictureIs) {
  VirtualSession v(SessionShape{});
  ASSERT_EQ(v.calls.count(kNegotiated), 1u);
  // Stream 1 is the sound, so acknowledgements for stream 0, the picture, keep coming.
  v.receiver.setAcknowledging(1, false);
  const std::int64_t start = HostClockNow();
  // Five packets of 20 ms fill each 100 ms frame interval, so 12 frames go with 60 sound packets.
  // The clock moves 11 × 100 ms = 1100 ms, well past the 300 ms of unacknowledged sound expected
  // below.
  for (int i = 0; i < 12; ++i) {
    if (i > 0) v.Advance(100ms);
    v.Frame(2000, start + i * 100'000, i == 0);
    for (int j = 0; j < 5; ++j) v.Audio(200, start + i * 100'000 + j * 20'000);
  }
  ASSERT_TRUE(v.receiver.waitForFrames(0, 12));
  ASSERT_TRUE(v.receiver.waitForFrames(1, 60));
  ASSERT_GE(v.calls.count(kTelemetry), 1u);
  Json::Value record;
  // Each report overwrites the one before, so the checks read the latest, when the sound has
  // waited longest.
  for (const Call& call : v.calls.calls()) {
    if (call.kind == kTelemetry) record = ParseJson(call.message);
  }
  EXPECT_EQ(record["audioActive"].asInt(), 1);
  EXPECT_EQ(record["audioAcknowledged"].asInt(), 0);
  EXPECT_GT(record["audioFrames"].asInt(), 0);
  EXPECT_GE(record["audioUnacknowledgedMilliseconds"].asDouble(), 300.0);
  EXPECT_GT(record["roundTripMilliseconds"].asDouble(), 0.0);
  EXPECT_EQ(record["inFlightFrames"].asInt(), 0) << "the picture is acknowledged";
}

}  // namespace
}  // namespace pelo::testing
