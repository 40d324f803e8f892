/*
 * Checks the arithmetic of MediaTime, a count of units with a timescale that says how many make a
 * second. Rescaling has to round to the nearest unit with halves going away from zero, survive
 * products beyond 64 bits, and turn invalid when the result does not fit. Comparison works on the
 * instants, with invalid times ordered first.
 */
#include "base/media_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pelorin::base {
namespace {

TEST(MediaTime, RescalesHalfAwayFromZero) {
  struct Case {
    std::int64_t value;
    std::int32_t from, to;
    std::int64_t expected;
  };
  const Case cases[] = {
      {1, 3, 1'000'000, 333'333},           // 333333.33 down
      {2, 3, 1'000'000, 666'667},           // 666666.67 up
      {1, 2'000'000, 1'000'000, 1},         // exactly half: away from zero
      {-1, 2'000'000, 1'000'000, -1},       // negative half: away from zero
      {-3, 2'000'000, 1'000'000, -2},       // -1.5
      {-2, 3, 1'000'000, -666'667},
      {90'000, 90'000, 1'000'000, 1'000'000},
      {1'500, 1'000'000'000, 1'000'000, 2},   // 1.5 µs
      {1'499, 1'000'000'000, 1'000'000, 1},
      {1, 7, 2, 0},                           // 0.2857
      {2, 7, 2, 1},                           // 0.571: odd timescale, no exact half
  };
  for (const Case& c : cases) {
    const MediaTime rescaled = MediaTime::make(c.value, c.from).rescaled(c.to);
    EXPECT_TRUE(rescaled.valid);
    // The exact result is value × to / from: -3 at 2'000'000 becomes -1.5 at 1'000'000 and rounds
    // to -2.
    EXPECT_EQ(rescaled.value, c.expected) << c.value << "/" << c.from << " → " << c.to;
    EXPECT_EQ(rescaled.timescale, c.to);
  }
}

TEST(MediaTime, LargeValuesNeedNoIntermediateOverflowAndResultsMustFit) {
  // Nanoseconds of a long uptime in microseconds: value × timescale exceeds 64 bits.
  const std::int64_t ns = 9'000'000'000'000'000'123;
  // Dividing by 1000 leaves a remainder of 123, below half, so the result rounds down.
  EXPECT_EQ(MediaTime::fromNanoseconds(ns).rescaled(1'000'000).value, 9'000'000'000'000'000);
  // The smallest 64-bit value has no positive counterpart, so rounding by its magnitude must not
  // simply negate it. The exact quotient ends in 775.808 and rounds away from zero to 776.
  EXPECT_EQ(MediaTime::make(std::numeric_limits<std::int64_t>::min(), 1'000'000'000).rescaled(1'000'000).value,
            -9'223'372'036'854'776);
  // Upscaling past 64 bits gives an invalid time rather than a wrapped one.
  EXPECT_FALSE(MediaTime::make(std::numeric_limits<std::int64_t>::max() / 2, 1).rescaled(1'000'000).valid);
}

TEST(MediaTime, InvalidTimesStayInvalidAndOrderFirst) {
  EXPECT_FALSE(MediaTime::invalid().rescaled(1'000'000).valid);
  EXPECT_FALSE(MediaTime::make(5, 0).valid);
  EXPECT_FALSE(MediaTime::make(5, 30).rescaled(0).valid);
  EXPECT_EQ(MediaTime::invalid().seconds(), 0);

  // Equality means the same instant, not the same fields.
  EXPECT_EQ(MediaTime::make(1, 2), MediaTime::make(500'000, 1'000'000));
  // One third lies between 333'333 and 333'334 millionths, so comparing after rounding to
  // microseconds would wrongly make it equal to the lower one.
  EXPECT_LT(MediaTime::make(1, 3), MediaTime::make(333'334, 1'000'000));
  EXPECT_GT(MediaTime::make(1, 3), MediaTime::make(333'333, 1'000'000));
  EXPECT_LT(MediaTime::invalid(), MediaTime::make(-5, 1));
  EXPECT_EQ(MediaTime::invalid(), MediaTime::invalid());
  // An invalid time differs from zero even though its seconds() is 0.
  EXPECT_NE(MediaTime::invalid(), MediaTime::make(0, 1));
  EXPECT_DOUBLE_EQ(MediaTime::make(1, 4).seconds(), 0.25);
}

}  // namespace
}  // namespace pelorin::base
