/*
 * Checks the bookkeeping that DisplayEvents does on display notifications: whether a
 * reconfiguration is open, how many have begun and ended, and which display ids are attached. Most
 * tests deliver hand-made notifications with invented ids; the last one lets the simulated server
 * send them. The state is shared by the whole process, so a test that opens a reconfiguration also
 * has to close it.
 */
#include "displays/display_events.h"

#include <gtest/gtest.h>

#include "platform/display/sim/sim_display_server.h"

namespace pelorin {
namespace {

using namespace platform;

// The shared object lives for the whole process: tests compare counters with
// what they were before.
struct Counters {
  bool open;
  std::int64_t reconfigurations, transactions, ends;
  // All four values are read under one lock, so they belong to the same moment.
  static Counters read() {
    auto& events = DisplayEvents::shared();
    std::lock_guard guard(events.lock);
    return {events.open, events.reconfigurationCount, events.transactionCount, events.endCount};
  }
};

bool attached(std::uint32_t id) {
  auto& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  return events.attachedIDs.count(id) != 0;
}

class DisplayEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twice: the callback must still be registered only once.
    DisplayEvents::shared().start();
    // A second registration would show up below as counters rising twice per notification.
    DisplayEvents::shared().start();
  }
};

TEST_F(DisplayEventsTest, OneReconfigurationOpensOnceAndEndsPerDisplay) {
  Counters before = Counters::read();
  deliverDisplayReconfiguration({{501, kDisplayBeginConfiguration}, {502, kDisplayBeginConfiguration}});
  Counters during = Counters::read();
  EXPECT_TRUE(during.open);
  // Two displays begin, but only the first begin opens a reconfiguration, so the count rises by
  // one. Ends are counted per display and rise by two.
  EXPECT_EQ(during.reconfigurations, before.reconfigurations + 1);
  EXPECT_EQ(during.ends, before.ends);

  deliverDisplayReconfiguration({{501, kDisplayMoved}, {502, kDisplayMoved}});
  Counters after = Counters::read();
  EXPECT_FALSE(after.open);
  EXPECT_EQ(after.reconfigurations, before.reconfigurations + 1);
  EXPECT_EQ(after.ends, before.ends + 2);
  EXPECT_EQ(after.transactions, before.transactions);
}

TEST_F(DisplayEventsTest, AttachedIdsFollowAddAndRemoveFlags) {
  deliverDisplayReconfiguration({{601, kDisplayAdded | kDisplayEnabled}});
  EXPECT_TRUE(attached(601));
  deliverDisplayReconfiguration({{601, kDisplayMoved}});
  EXPECT_TRUE(attached(601)) << "other changes keep it";
  deliverDisplayReconfiguration({{601, kDisplayRemoved}});
  EXPECT_FALSE(attached(601));
  deliverDisplayReconfiguration({{602, kDisplayAdded | kDisplayRemoved}});
  EXPECT_FALSE(attached(602)) << "inserted, then removed";
  deliverDisplayReconfiguration({{603, kDisplayBeginConfiguration | kDisplayAdded}});
  EXPECT_FALSE(attached(603)) << "a begin notification adds nothing";
  // Closes the reconfiguration that the begin for 603 opened; otherwise open would still be set in
  // later tests.
  deliverDisplayReconfiguration({{603, kDisplayMoved}});
}

TEST_F(DisplayEventsTest, FollowsTheDisplayServer) {
  SimDisplayServer sim;
  DisplayId mac = sim.addDisplay({.name = "Mac"});
  EXPECT_TRUE(attached(mac));
  Counters before = Counters::read();
  auto display = sim.createVirtualDisplay({.name = "V", .vendor = 0x504E, .product = 1, .serial = 2});
  ASSERT_TRUE(display->applySettings({true, 0, {{1280, 720, 60}}}));
  DisplayId id = display->displayId();
  EXPECT_TRUE(attached(id));
  // Applying the settings brings the new display in with a single end notification.
  EXPECT_EQ(Counters::read().ends, before.ends + 1);
  display.reset();
  EXPECT_FALSE(attached(id));
  EXPECT_FALSE(Counters::read().open);
}

}  // namespace
}  // namespace pelorin
