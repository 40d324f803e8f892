// Encode admission against a receiver that stops acknowledging: the horizon
// is the oldest unacknowledged frame's time plus the in-flight limit, and a
// frame beyond it is refused as congestion.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "session_fixture.h"

namespace pelo::testing {
namespace {

using namespace std::chrono_literals;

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
    if (i > 0) AdvanceVirtual(*v.session, 33ms);
    v.Frame(800, start + i * 33'333, i == 0);
    ASSERT_TRUE(v.receiver.waitForFrames(0, static_cast<std::size_t>(i + 1)));
    EXPECT_TRUE(v.session->CanEncode(horizon)) << i;
    EXPECT_FALSE(v.session->CanEncode(horizon + 1)) << i;
  }
  EXPECT_EQ(v.session->encoding_admission_deferrals(), 3u);

  // A frame the encoder made anyway, past the horizon, is refused as
  // congestion and a key frame is asked for.
  const std::size_t key_requests = v.calls.count(kKeyFrameWanted);
  AdvanceVirtual(*v.session, 67ms);
  v.Frame(800, start + 133'333, false);
  EXPECT_EQ(OnSenderThread(*v.session, [&] { return v.session->media_counters().congestion_drops; }), 1u);
  EXPECT_EQ(v.calls.count(kKeyFrameWanted), key_requests + 1);
  // (The sender repeats the newest frame's last packet while unacknowledged,
  // so the receiver may see a frame more than once.)
  std::set<std::uint64_t> frame_ids;
  for (const auto& frame : v.receiver.frames(0)) frame_ids.insert(frame.frameId);
  EXPECT_EQ(frame_ids, (std::set<std::uint64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace pelo::testing
