/*
 * Checks the text forms of the cast priorities, the delay steps and the delay override. The steps
 * are 100, 130, 160 and 200: the integer overload of step moves along them by an offset, the
 * double overload picks the one that covers a need. The tests share no state.
 */
#include "sender/cast_priority.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelorin {
namespace {

TEST(CastPriorityTest, RawValuesAndSubtitles) {
  EXPECT_EQ(castPriority("cinema"), CastPriority::cinema);
  EXPECT_FALSE(castPriority("Sharp"));
  EXPECT_FALSE(castPriority(""));
  for (auto p : allCastPriorities) EXPECT_EQ(castPriority(rawValue(p)), p);
  EXPECT_EQ(subtitle(CastPriority::reactive), "Jeux, souris, vidéo");
  EXPECT_EQ(subtitle(CastPriority::sharp), "Lire, écrire, coder");
  EXPECT_EQ(subtitle(CastPriority::cinema), "Films, longues vidéos");
}

TEST(CastPriorityTest, DelayLadder) {
  struct Step {
    std::int64_t delay, offset, expected;
  };
  // A positive offset lowers the delay, and the ends hold even for INT64_MAX and INT64_MIN. An
  // unlisted 150 acts like 200: -1 stays at 200, +1 gives 160.
  for (const Step& s : {Step{160, -1, 200}, Step{130, 1, 100}, Step{100, 1, 100}, Step{200, -1, 200},
                        Step{150, -1, 200}, Step{150, 1, 160}, Step{200, INT64_MAX, 100},
                        Step{100, INT64_MIN, 200}}) {
    EXPECT_EQ(LowLatency::step(s.delay, s.offset), s.expected) << s.delay << " by " << s.offset;
  }
  struct Cover {
    double needed;
    std::int64_t expected;
  };
  // The smallest step not below the need wins, so 100.5 gives 130; NaN and 250 give 200.
  for (const Cover& c : {Cover{90, 100}, Cover{100, 100}, Cover{100.5, 130}, Cover{161, 200}, Cover{250, 200},
                         Cover{std::nan(""), 200}, Cover{-5, 100}}) {
    EXPECT_EQ(LowLatency::step(c.needed), c.expected) << c.needed;
  }
}

TEST(CastPriorityTest, OfferedDelayOverride) {
  auto read = [](const char* value) {
    return LatencySwitches::offerDelay({{"ORVANTA_OFFER_DELAY_MS", value}});
  };
  EXPECT_EQ(read("50"), 50);
  EXPECT_EQ(read("400"), 400);
  EXPECT_EQ(read("+120"), 120);
  EXPECT_EQ(read("0120"), 120);
  // Only digits may follow at most one plus; the twenty nines overflow 64 bits and give no value.
  for (const char* bad : {"49", "401", "-120", "12.5", "0x80", "120 ", " 120", "", "+", "99999999999999999999",
                          "--120", "+-120", "-+120", "++120"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  EXPECT_FALSE(LatencySwitches::offerDelay({}));
}

}  // namespace
}  // namespace pelorin
