/*
 * Checks the simulated display server: the state it reports after transactions, moves, mirroring
 * and virtual displays, and the change notices it sends. Notices pass through a process-wide
 * callback into one shared log, which a test must empty before it looks for its own. They are
 * delivered only when the virtual queue is run, so a test can tell "not yet delivered" from "never
 * sent". The server tests start from two displays side by side, the main one at the origin. Two
 * more tests need no server: one compares display lists directly, the other checks the identifiers
 * made from a seed text.
 */
#include "platform/display/sim/sim_display_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <mutex>

#include "base/virtual_main_queue.h"

namespace pelorin::platform {
namespace {

using ::testing::ElementsAre;

DisplayMode plain(std::int64_t w, std::int64_t h) { return {0, w, h, w, h, 60}; }

DisplayInfo at(DisplayId id, double x, double y, bool main = false) {
  DisplayInfo info;
  info.id = id;
  info.bounds = {x, y, 1920, 1080};
  info.mode = DisplayMode{1, 1920, 1080, 1920, 1080, 60};
  info.main = main;
  return info;
}

// Notices seen by the process-wide callback, kept per test.
struct NoticeLog {
  std::mutex mutex;
  std::vector<DisplayNotice> notices;
  // The callback is registered on first use, once for the whole process. The log is allocated and
  // never freed, so the pointer the callback holds stays valid until the program ends, whichever
  // test runs last.
  static NoticeLog& shared() {
    static NoticeLog* log = [] {
      auto* l = new NoticeLog;
      registerDisplayReconfigurationCallback([l](DisplayId id, std::uint32_t flags) {
        std::lock_guard lock(l->mutex);
        l->notices.push_back({id, flags});
      });
      return l;
    }();
    return *log;
  }
  // Hands over the gathered notices and leaves the log empty, under the same lock the callback
  // takes. Tests use it both to read and to discard, so a second call in a row gives an empty list
  // unless something arrived in between.
  std::vector<DisplayNotice> take() {
    std::lock_guard lock(mutex);
    return std::exchange(notices, {});
  }
};

TEST(ReconfigurationNotices, FlagsOfEachKindOfChange) {
  // The copy sits at 0,0, on top of its source, while the "before" entry is at 1920,0. That is why
  // the mirrored case expects the moved flag along with the mirror flag.
  DisplayInfo mirrored = at(2, 0, 0);
  mirrored.inMirrorSet = true;
  mirrored.mirrorsId = 1;
  DisplayInfo resized = at(2, 1920, 0);
  // Only mode and size change and the origin stays at 1920,0, so this case must give the mode flag
  // without the moved one.
  resized.mode = DisplayMode{2, 1280, 720, 2560, 1440, 60};
  resized.bounds.width = 1280;
  resized.bounds.height = 720;
  struct Case {
    const char* name;
    std::vector<DisplayInfo> before, after;
    std::vector<DisplayNotice> expected;
  } cases[] = {
      {"nothing changed", {at(1, 0, 0, true)}, {at(1, 0, 0, true)}, {}},
      {"added main",
       {},
       {at(1, 0, 0, true)},
       {{1, kDisplayBeginConfiguration}, {1, kDisplayAdded | kDisplayEnabled | kDisplaySetMain}}},
      {"removed",
       {at(1, 0, 0, true), at(2, 1920, 0)},
       {at(1, 0, 0, true)},
       {{2, kDisplayBeginConfiguration}, {2, kDisplayRemoved | kDisplayDisabled}}},
      {"moved", {at(2, 1920, 0)}, {at(2, 1921, 0)}, {{2, kDisplayBeginConfiguration}, {2, kDisplayMoved}}},
      {"new mode", {at(2, 1920, 0)}, {resized}, {{2, kDisplayBeginConfiguration}, {2, kDisplaySetMode}}},
      {"mirrored",
       {at(2, 1920, 0)},
       {mirrored},
       {{2, kDisplayBeginConfiguration}, {2, kDisplayMoved | kDisplayMirror}}},
      {"main role passed on",
       {at(1, 0, 0, true), at(2, 1920, 0)},
       {at(1, -1920, 0), at(2, 0, 0, true)},
       {{1, kDisplayBeginConfiguration},
        {2, kDisplayBeginConfiguration},
        {1, kDisplayMoved | kDisplaySetMain},
        {2, kDisplayMoved | kDisplaySetMain}}},
  };
  // The lists are compared in order: the begin notices of all changed displays come first, then
  // one notice per display with its flags joined. When the main role passes on, both the display
  // that loses it and the one that gains it carry the main flag.
  for (const auto& c : cases) {
    EXPECT_EQ(reconfigurationNotices(c.before, c.after), c.expected) << c.name;
  }
}

TEST(DisplayUuid, StableUpperCaseAndDistinct) {
  std::string a = displayUuidFromSeed("x11-output:DUMMY1");
  EXPECT_EQ(a, displayUuidFromSeed("x11-output:DUMMY1"));
  EXPECT_NE(a, displayUuidFromSeed("x11-output:DUMMY2"));
  ASSERT_EQ(a.size(), 36u);
  // Dashes at 8, 13, 18 and 23 give groups of 8, 4, 4, 4 and 12 characters. isxdigit accepts
  // lower-case letters too, so the separate islower check is what enforces upper case.
  for (std::size_t i = 0; i < a.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? a[i] == '-' : std::isxdigit(a[i]) && !std::islower(a[i])) << a;
  }
  EXPECT_EQ(a[14], '5') << "name-based version";
}

class SimServerTest : public ::testing::Test {
 protected:
  // The first take drops what an earlier test left in the shared log. Adding the displays queues
  // notices of its own, so the queue must run before the second take; otherwise they would turn up
  // in the middle of a test.
  void SetUp() override {
    NoticeLog::shared().take();
    mac = sim.addDisplay({.name = "Mac", .modes = {plain(1920, 1080)}});
    side = sim.addDisplay({.name = "Côté", .origin = {1920, 0}, .modes = {plain(1280, 1024), plain(1024, 768)}});
    queue.runUntilIdle();
    NoticeLog::shared().take();
  }

  DisplayRect bounds(DisplayId id) { return sim.display(id).value().bounds; }

  base::VirtualMainQueue queue;
  // Declared after the queue because it holds a pointer to it: members are destroyed in reverse
  // order, so the server goes first.
  SimDisplayServer sim{&queue};
  DisplayId mac = 0, side = 0;
};

TEST_F(SimServerTest, TransactionAppliesTogetherAndTheDisplayAtOriginBecomesMain) {
  // Starts at a value that is not success, so the check below proves that beginConfiguration wrote
  // to it.
  DisplayError error = -1;
  auto config = sim.beginConfiguration(error);
  ASSERT_TRUE(config);
  ASSERT_EQ(error, kDisplaySuccess);
  DisplayMode smaller = sim.allModes(side).value()[1];
  EXPECT_EQ(config->configureMode(side, smaller), kDisplaySuccess);
  // The displays swap sides. The side display will be 1024 wide in its new mode, so placing the
  // other at x = 1024 makes them touch without gap or overlap.
  EXPECT_EQ(config->configureOrigin(mac, 1024, 0), kDisplaySuccess);
  EXPECT_EQ(config->configureOrigin(side, 0, 0), kDisplaySuccess);
  // Nothing moves before completion, and nothing is notified.
  EXPECT_EQ(bounds(mac), (DisplayRect{0, 0, 1920, 1080}));
  queue.runUntilIdle();
  EXPECT_TRUE(NoticeLog::shared().take().empty());

  ASSERT_EQ(config->complete(ConfigureOption::forAppOnly), kDisplaySuccess);
  EXPECT_EQ(bounds(side), (DisplayRect{0, 0, 1024, 768}));
  EXPECT_EQ(bounds(mac), (DisplayRect{1024, 0, 1920, 1080}));
  EXPECT_TRUE(sim.display(side)->main);
  EXPECT_FALSE(sim.display(mac)->main);
  EXPECT_EQ(sim.currentMode(side), smaller);
  // Delivered later on the queue, like the system's callbacks.
  EXPECT_TRUE(NoticeLog::shared().take().empty());
  queue.runUntilIdle();
  EXPECT_THAT(NoticeLog::shared().take(),
              ElementsAre(DisplayNotice{mac, kDisplayBeginConfiguration}, DisplayNotice{side, kDisplayBeginConfiguration},
                          DisplayNotice{mac, kDisplayMoved | kDisplaySetMain},
                          DisplayNotice{side, kDisplayMoved | kDisplaySetMode | kDisplaySetMain}));
  ASSERT_EQ(sim.completedTransactions().size(), 1u);
  // Calls are recorded in the order they were made, so the last entry is the side display's move
  // to the origin.
  EXPECT_EQ(sim.completedTransactions()[0].back(),
            (SimConfigureCall{SimConfigureCall::Kind::origin, side, 0, 0, {}, 0}));
}

TEST_F(SimServerTest, RefusedCallsAndCompletionsChangeNothing) {
  DisplayError error = 0;
  // The refusal is used up by one call: the next beginConfiguration works without any reset. The
  // complete and configure refusals below are set up in the same way.
  sim.failNextBegin(1003);
  EXPECT_FALSE(sim.beginConfiguration(error));
  EXPECT_EQ(error, 1003);

  auto refusedComplete = sim.beginConfiguration(error);
  ASSERT_EQ(refusedComplete->configureOrigin(side, 0, 500), kDisplaySuccess);
  sim.failNextComplete(1004);
  EXPECT_EQ(refusedComplete->complete(ConfigureOption::forAppOnly), 1004);

  auto refusedStep = sim.beginConfiguration(error);
  // Only the first call below gets 1001. The next two are turned down by the server's own checks,
  // for a mode the display does not offer and for an unknown display.
  sim.failNextConfigure(1001);
  EXPECT_EQ(refusedStep->configureOrigin(side, 0, 500), 1001);
  EXPECT_EQ(refusedStep->configureMode(mac, plain(800, 600)), kDisplayIllegalArgument) << "not a mode of it";
  EXPECT_EQ(refusedStep->configureOrigin(999, 0, 0), kDisplayIllegalArgument);
  refusedStep->cancel();
  EXPECT_EQ(refusedStep->complete(ConfigureOption::forAppOnly), kDisplayFailure);

  auto displayGone = sim.beginConfiguration(error);
  ASSERT_EQ(displayGone->configureOrigin(mac, 0, 0), kDisplaySuccess);
  ASSERT_EQ(displayGone->configureOrigin(side, 0, 1080), kDisplaySuccess);
  // The extra display exists when its origin is configured but is gone at completion. One missing
  // display refuses the whole transaction, including the valid move of the side display.
  DisplayId extra = sim.addDisplay({.name = "Extra", .origin = {-800, 0}, .modes = {plain(800, 600)}});
  ASSERT_EQ(displayGone->configureOrigin(extra, 0, -600), kDisplaySuccess);
  sim.removeDisplay(extra);
  EXPECT_EQ(displayGone->complete(ConfigureOption::forAppOnly), kDisplayCannotComplete);

  // Had any refused step got through, the side display would stand at 0,500 or 0,1080 instead of
  // its starting place.
  EXPECT_EQ(bounds(side), (DisplayRect{1920, 0, 1280, 1024}));
  EXPECT_TRUE(sim.completedTransactions().empty());
}

TEST_F(SimServerTest, SystemMayPlaceADisplayElsewhereThanAsked) {
  // The hook shifts the side display one point right of the place asked for, so -1280 becomes
  // -1279. Completion still reports success, so a caller learns the real place only by reading the
  // bounds back.
  sim.setPlacement([&](DisplayId id, DisplayPoint asked) {
    return id == side ? DisplayPoint{asked.x + 1, asked.y} : asked;
  });
  DisplayError error;
  auto config = sim.beginConfiguration(error);
  config->configureOrigin(side, -1280, 0);
  ASSERT_EQ(config->complete(ConfigureOption::forAppOnly), kDisplaySuccess);
  EXPECT_EQ(bounds(side).x, -1279);
}

TEST_F(SimServerTest, MovesMirrorsAndListFailuresOfTheSystem) {
  // The main display defines the origin, so it stays at 0,0 and the move is taken from the others
  // instead: 1920 - 100 = 1820 and 0 - 50 = -50.
  sim.moveDisplay(mac, {100, 50});  // moving the main display shifts the others
  EXPECT_EQ(bounds(mac), (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(bounds(side), (DisplayRect{1820, -50, 1280, 1024}));

  // Both displays end up in the mirror set. The copy names its source in mirrorsId and takes its
  // place, while the source keeps 0 there, which tells the two apart.
  sim.mirror(side, mac);
  auto copy = sim.display(side).value();
  EXPECT_TRUE(copy.inMirrorSet);
  EXPECT_EQ(copy.mirrorsId, mac);
  EXPECT_EQ(copy.bounds.x, 0);
  EXPECT_TRUE(sim.display(mac)->inMirrorSet);
  EXPECT_EQ(sim.display(mac)->mirrorsId, 0u);

  // An unreadable list gives no value at all, which differs from an empty list, and looking up a
  // single display fails with it.
  sim.setListReadable(false);
  EXPECT_FALSE(sim.onlineDisplays());
  EXPECT_FALSE(sim.display(mac));
}

TEST_F(SimServerTest, VirtualDisplayOffersHiDPIModesWithDuplicatesAndLeavesCleanly) {
  sim.setNewVirtualDisplaysBecomeMain(true);
  auto display = sim.createVirtualDisplay({.name = "V", .vendor = 0x504E, .product = 1, .serial = 7});
  ASSERT_TRUE(display);
  DisplayId id = display->displayId();
  EXPECT_FALSE(sim.display(id)) << "offline until its settings are applied";
  ASSERT_TRUE(display->applySettings({true, 0, {{1280, 720, 60}, {960, 540, 60}}}));
  // Each requested size yields two modes, first with doubled pixels and then with one pixel per
  // point: 1280x720 becomes mode 1 at 2560x1440 pixels and mode 2 at 1280x720. Numbering runs on
  // across the sizes, from 1.
  EXPECT_THAT(sim.allModes(id).value(),
              ElementsAre(DisplayMode{1, 1280, 720, 2560, 1440, 60}, DisplayMode{2, 1280, 720, 1280, 720, 60},
                          DisplayMode{3, 960, 540, 1920, 1080, 60}, DisplayMode{4, 960, 540, 960, 540, 60}));
  auto info = sim.display(id).value();
  EXPECT_EQ(info.serial, 7u);
  EXPECT_TRUE(info.main);
  EXPECT_EQ(info.bounds, (DisplayRect{0, 0, 1280, 720}));
  // The side display ends at 1920 + 1280 = 3200, so the new one is placed there. Making it main
  // moves everything left by 3200, which takes the first display from 0 to -3200.
  EXPECT_EQ(bounds(mac).x, -3200) << "placed right of the rightmost display, then made main";

  // Destroying the handle takes the display offline. The remaining displays shift back so that the
  // new main one is at 0 again.
  display.reset();
  EXPECT_FALSE(sim.display(id));
  EXPECT_THAT(sim.onlineDisplays().value(), ElementsAre(mac, side));
  EXPECT_TRUE(sim.display(mac)->main) << "the main role goes to the first display left";
  EXPECT_EQ(bounds(mac).x, 0);
}

}  // namespace
}  // namespace pelorin::platform
