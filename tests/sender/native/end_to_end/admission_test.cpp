// Encode admission against a receiver that stops acknowledging: the horizon
// is the oldest unacknowledged frame's time plus the in-flight limit, and a
// frame beyond it is refused as congestion.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <thread>

#include "session_fixture.h"

namespace pelo::testing {
namespace {

using namespace std::chrono_literals;

// The receiver may see a frame more than once (while unacknowledged, the
// sender repeats the newest frame's last packet): waits for these ids.
bool WaitForFrameIds(pelorin::testing::CastReceiverSimulator& receiver, const std::set<std::uint64_t>& ids) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::set<std::uint64_t> seen;
    for (const auto& frame : receiver.frames(0)) seen.insert(frame.frameId);
    if (seen == ids) return true;
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(AdmissionTest, HorizonFollowsTheOldestUnacknowledgedFrame) {
  // 200 ms of playout: an in-flight limit of min(100, max(100, 70)) = 100 ms.
  VirtualSession v(SessionShape{});
  ASSERT_EQ(v.calls.count(1), 1u);
  // Nothing in flight: every time is admitted.
  EXPECT_TRUE(v.session->CanEncode(std::numeric_limits<std::int64_t>::max()));

  v.receiver.setAcknowledging(false);
  const std::int64_t start = HostClockNow();
  const std::int64_t horizon = start + 100'000;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) v.Advance(33ms);
    v.Frame(800, start + i * 33'333, i == 0);
    std::set<std::uint64_t> sent;
    for (int id = 0; id <= i; ++id) sent.insert(static_cast<std::uint64_t>(id));
    ASSERT_TRUE(WaitForFrameIds(v.receiver, sent));
    EXPECT_TRUE(v.session->CanEncode(horizon)) << i;
    EXPECT_FALSE(v.session->CanEncode(horizon + 1)) << i;
  }
  EXPECT_EQ(v.session->encoding_admission_deferrals(), 3u);

  // A frame the encoder made anyway, past the horizon, is refused as
  // congestion and a key frame is asked for.
  const std::size_t key_requests = v.calls.count(kKeyFrameWanted);
  v.Advance(67ms);
  v.Frame(800, start + 133'333, false);
  EXPECT_EQ(OnSenderThread(*v.session, [&] { return v.session->media_counters().congestion_drops; }), 1u);
  EXPECT_EQ(v.calls.count(kKeyFrameWanted), key_requests + 1);
  EXPECT_TRUE(WaitForFrameIds(v.receiver, {0, 1, 2}));
}

}  // namespace
}  // namespace pelo::testing
