/*
 * Exercises two contracts of the simulated power management: an activity is held as long as its
 * handle lives, and a sleep may go ahead only once the callback handed out for that very sleep has
 * been called. The sleep handler stores the callbacks instead of calling them, so the test decides
 * when each sleep is answered.
 */
#include "platform/power/sim/sim_power.h"

#include <gtest/gtest.h>

namespace pelorin::power {
namespace {

using Reasons = std::vector<std::string>;

TEST(SimPowerTest, HoldsActivitiesUntilTheirHandlesGo) {
  SimPower power;
  auto first = power.beginActivity("a");
  auto second = power.beginActivity("b");
  EXPECT_EQ(power.heldActivities(), (Reasons{"a", "b"}));
  first.reset();
  EXPECT_EQ(power.heldActivities(), (Reasons{"b"}));
  EXPECT_EQ(power.activitiesBegun(), 2);

  // A handle may outlive the power management it came from.
  auto outliving = std::make_unique<SimPower>();
  auto kept = outliving->beginActivity("c");
  outliving.reset();
  kept.reset();
}

TEST(SimPowerTest, SleepWaitsForDoneAndAnEarlierDoneCountsNoMore) {
  SimPower power;
  // Neither event is delivered while no handlers are set, and the return values say so.
  EXPECT_FALSE(power.sleep());
  EXPECT_FALSE(power.wake());

  std::vector<std::function<void()>> dones;
  int wakes = 0;
  power.setSleepHandlers({[&](std::function<void()> done) { dones.push_back(std::move(done)); }, [&] { ++wakes; }});
  ASSERT_TRUE(power.sleep());
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_FALSE(power.letGo());
  dones[0]();
  EXPECT_TRUE(power.letGo());

  ASSERT_TRUE(power.wake());
  EXPECT_EQ(wakes, 1);
  ASSERT_TRUE(power.sleep());
  EXPECT_FALSE(power.letGo());
  // The second sleep waits for dones[1]; a late answer to the first must not release it.
  dones[0]();  // from the first sleep
  EXPECT_FALSE(power.letGo());
  dones[1]();
  EXPECT_TRUE(power.letGo());
}

}  // namespace
}  // namespace pelorin::power
