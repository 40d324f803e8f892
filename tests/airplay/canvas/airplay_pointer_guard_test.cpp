// The pointer guard with the in-memory pointer: which checks move the pointer
// and where, the 4 ms timer on the guard queue's virtual clock, and its end.
#include "airplay/airplay_pointer_guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "airplay/airplay_fixtures.h"
#include "displays/display_events.h"
#include "platform/pointer/sim/sim_pointer_source.h"

namespace pelorin {
namespace platform {
// Declared in the namespace of DisplayPoint so that argument-dependent lookup finds it when a
// failed expectation prints a point.
inline std::ostream& operator<<(std::ostream& out, const DisplayPoint& p) {
  return out << "(" << p.x << ", " << p.y << ")";
}
}  // namespace platform

namespace {

using namespace std::chrono_literals;
using namespace airplay_fixtures;
using platform::DisplayPoint;
using Zones = AirPlayPointerGuard::Zones;

// The process-wide display events as a test sets them.
struct Events {
  // The events object is shared by the whole process, so both values are written under its lock
  // and each test that sets them has to restore them afterwards.
  static void set(bool open, std::int64_t endCount) {
    auto& events = DisplayEvents::shared();
    std::lock_guard guard(events.lock);
    events.open = open;
    events.endCount = endCount;
  }
};

constexpr Rect mac{0, 0, 1440, 900};
// Ends at x = 0, where the Mac display begins. A point at x = 0 counts as being on the Mac
// display, not in the canvas.
constexpr Rect canvasBounds{-1920, 0, 1920, 1080};

class PointerGuardTest : public ::testing::Test {
 protected:
  // The end count 7 matches the count the tests put in their zones; a guard ignores zones whose
  // count differs.
  void SetUp() override { Events::set(false, 7); }
  void TearDown() override { Events::set(false, 0); }

  std::shared_ptr<platform::SimPointerSource> pointer = std::make_shared<platform::SimPointerSource>();
  // Declared after pointer because members are initialised in that order and the guard takes the
  // pointer. With the virtual clock, time passes only when a test advances it.
  AirPlayPointerGuard guard{pointer, base::SerialQueue::VirtualClock{}};

  // Runs the check on the guard's own queue, as the timer does, and returns when it has finished.
  void checkOnce() {
    guard.queue().sync([&] { guard.check(); });
  }
};

TEST_F(PointerGuardTest, OneCheck) {
  struct Case {
    const char* name;
    std::optional<Zones> zones;
    bool open;
    std::optional<DisplayPoint> at;
    std::optional<DisplayPoint> movedTo;
  };
  // The forbidden rectangles, the allowed ones, and the layout count they belong to. At (-10,
  // 1000) the pointer is left of and below the Mac display, so both coordinates are clamped, to 1
  // and 900 - 1 = 899. With two allowed displays, (-1800, 40) is 1801 from x = 1 but 121 from x =
  // -1921, so the left one wins.
  const Zones canvasForbidden{{canvasBounds}, {mac}, 7};
  const Case cases[] = {
      {"inside the canvas: nearest point one inside the Mac display", canvasForbidden, false,
       DisplayPoint{-300, 500}, DisplayPoint{1, 500}},
      {"below the Mac display's bottom too", canvasForbidden, false, DisplayPoint{-10, 1000}, DisplayPoint{1, 899}},
      {"on the canvas's first column", canvasForbidden, false, DisplayPoint{-1920, 0}, DisplayPoint{1, 1}},
      {"on the Mac display's edge, outside the canvas", canvasForbidden, false, DisplayPoint{0, 500}, std::nullopt},
      {"nowhere forbidden", canvasForbidden, false, DisplayPoint{700, 400}, std::nullopt},
      {"no zones yet", std::nullopt, false, DisplayPoint{-300, 500}, std::nullopt},
      {"nothing forbidden", Zones{{}, {mac}, 7}, false, DisplayPoint{-300, 500}, std::nullopt},
      {"no allowed rectangle", Zones{{canvasBounds}, {}, 7}, false, DisplayPoint{-300, 500}, std::nullopt},
      {"allowed too small to hold the pointer", Zones{{canvasBounds}, {Rect{0, 0, 1, 900}}, 7}, false,
       DisplayPoint{-300, 500}, std::nullopt},
      {"a reconfiguration is open", canvasForbidden, true, DisplayPoint{-300, 500}, std::nullopt},
      {"zones of an older layout", Zones{{canvasBounds}, {mac}, 6}, false, DisplayPoint{-300, 500}, std::nullopt},
      {"the pointer cannot be read", canvasForbidden, false, std::nullopt, std::nullopt},
      {"the nearer of two allowed displays", Zones{{canvasBounds}, {mac, Rect{-3840, 0, 1920, 1080}}, 7}, false,
       DisplayPoint{-1800, 40}, DisplayPoint{-1921, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<platform::SimPointerSource>();
    // A new guard and pointer for each case, so neither zones nor recorded warps carry over from
    // the one before.
    AirPlayPointerGuard fresh{source, base::SerialQueue::VirtualClock{}};
    // Left unset when the case has no zones, which is a different state from zones with an empty
    // forbidden list.
    if (c.zones) fresh.setZones(*c.zones);
    Events::set(c.open, 7);
    source->setLocation(c.at);
    fresh.queue().sync([&] { fresh.check(); });
    auto warps = source->warps();
    if (c.movedTo) {
      EXPECT_THAT(warps, ::testing::ElementsAre(*c.movedTo));
    } else {
      EXPECT_THAT(warps, ::testing::IsEmpty());
    }
  }
}

// The zones of the tick before the layout changed do nothing until the next
// tick hands over zones with the new count.
TEST_F(PointerGuardTest, ActsAgainOnceTheZonesFollowTheNewLayout) {
  guard.setZones({{canvasBounds}, {mac}, 7});
  pointer->setLocation(DisplayPoint{-100, 100});
  // A layout change has ended, but the guard still holds zones counted 7. The pointer is inside
  // the canvas and must stay there, since those rectangles may no longer fit the displays.
  Events::set(false, 8);
  checkOnce();
  EXPECT_TRUE(pointer->warps().empty());
  guard.setZones({{canvasBounds}, {mac}, 8});
  checkOnce();
  EXPECT_THAT(pointer->warps(), ::testing::ElementsAre(DisplayPoint{1, 100}));
}

TEST_F(PointerGuardTest, TimerChecksEvery4msFromTheStartAndOnlyOnce) {
  pointer->setLocation(DisplayPoint{100, 100});
  guard.setZones({{canvasBounds}, {mac}, 7});
  guard.start();
  guard.start();  // no second timer
  // Lets the check queued by start() run before the clock moves; the reads counted below build on
  // that first one.
  guard.queue().waitUntilIdle();
  EXPECT_EQ(pointer->locationReads(), 1);  // the first check is now
  for (int i = 1; i <= 5; ++i) {
    // Nothing may happen after 3 ms, and exactly one more read after the fourth. A second timer
    // from the repeated start() would show up as extra reads.
    guard.queue().advanceClock(3ms);
    EXPECT_EQ(pointer->locationReads(), i);
    guard.queue().advanceClock(1ms);
    EXPECT_EQ(pointer->locationReads(), i + 1);
  }
  // The pointer wanders into the canvas: the next check brings it back.
  pointer->setLocation(DisplayPoint{-5, 5});
  guard.queue().advanceClock(4ms);
  EXPECT_THAT(pointer->warps(), ::testing::ElementsAre(DisplayPoint{1, 5}));

  guard.stop();
  EXPECT_FALSE(guard.running());
  // Taken after stop(), so that the 40 ms that follow, time for ten checks, must add none.
  const int reads = pointer->locationReads();
  guard.queue().advanceClock(40ms);
  EXPECT_EQ(pointer->locationReads(), reads);
  EXPECT_EQ(guard.zones(), (Zones{{canvasBounds}, {mac}, 7}));  // stopping keeps them

  guard.start();  // a stopped guard starts again
  guard.queue().waitUntilIdle();
  guard.queue().advanceClock(8ms);
  // One check at the restart and two more within 8 ms.
  EXPECT_EQ(pointer->locationReads(), reads + 3);
}

// A pointer whose reading waits until the test lets it go.
class GatedPointer final : public platform::PointerSource {
 public:
  // Waiting on the condition variable releases the mutex, so other threads can call open() and
  // inside() while the reading is held. inside_ is cleared only when the reading is about to
  // return.
  std::optional<DisplayPoint> location() override {
    std::unique_lock lock(mutex_);
    inside_ = true;
    ++reads_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    inside_ = false;
    return DisplayPoint{-10, 10};
  }
  std::optional<platform::PointerImage> image() override { return std::nullopt; }
  bool warp(DisplayPoint) override { return true; }

  // Cannot miss the reading while the gate is closed, because inside_ then stays true until open()
  // is called.
  void waitUntilInside() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return inside_; });
  }
  // The gate does not close again, so later readings pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool inside() {
    std::lock_guard lock(mutex_);
    return inside_;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool inside_ = false, open_ = false;
  int reads_ = 0;
};

// The check is held inside location() while another thread destroys the guard. If the destructor
// returned before that check had left location(), inside() could still be true afterwards. The
// reported point lies in the canvas, so the released check goes on to use the guard's zones.
TEST(PointerGuardEndTest, DestroyingTheGuardWaitsForARunningCheck) {
  Events::set(false, 3);
  auto pointer = std::make_shared<GatedPointer>();
  auto guard = std::make_unique<AirPlayPointerGuard>(pointer);  // real clock
  guard->setZones({{canvasBounds}, {mac}, 3});
  guard->start();
  pointer->waitUntilInside();

  // Starts as true so that the expectation holds only if the destroyer really stored its result.
  std::atomic<bool> insideAtEnd{true};
  std::thread destroyer([&] {
    guard.reset();
    insideAtEnd = pointer->inside();
  });
  // Must come before join(): the destructor waits for the held check, which cannot end until the
  // gate opens.
  pointer->open();
  destroyer.join();
  EXPECT_FALSE(insideAtEnd.load());
  // Nothing reads the pointer once the guard is gone.
  const int reads = pointer->reads();
  std::this_thread::yield();
  EXPECT_EQ(pointer->reads(), reads);
  // This test does not use the fixture, so it resets the shared events itself.
  Events::set(false, 0);
}

TEST(PointerZonesTest, ForbiddenAndAllowedFollowTheDisplays) {
  const std::uint32_t canvas = 10, tv = 20, mainId = 1, side = 2;
  const Rect tvBounds{1440, 0, 1920, 1080};
  const Rect sideBounds{0, 900, 1280, 720};
  AirPlay::DisplayList extended{builtin(mainId, mac), display(canvas, ours, canvasBounds),
                                airPlayTv(tv, tvBounds, "Salon"), monitor(side, sideBounds)};
  // An extended TV has an area of its own and is forbidden beside the canvas. The remaining active
  // displays are allowed, in list order, and the count 42 is passed through unchanged.
  auto zones = pointerZones(extended, canvas, tv, AirPlayLink::extended, 42);
  EXPECT_EQ(zones.forbidden, (std::vector<Rect>{canvasBounds, tvBounds}));
  EXPECT_EQ(zones.allowed, (std::vector<Rect>{mac, sideBounds}));
  EXPECT_EQ(zones.changes, 42);

  // Mirroring the canvas: only the canvas is forbidden; the TV copy and an
  // inactive display are never allowed.
  auto off = monitor(side, sideBounds);
  off.active = false;
  AirPlay::DisplayList mirrored{builtin(mainId, mac), display(canvas, ours, canvasBounds),
                                mirroring(airPlayTv(tv, canvasBounds, "Salon"), canvas), off};
  // The TV copy has the canvas's bounds, so no second zone is needed for it. With the side display
  // inactive, the Mac display is the one place left to send the pointer.
  zones = pointerZones(mirrored, canvas, tv, AirPlayLink::mirroringCanvas, 43);
  EXPECT_EQ(zones.forbidden, (std::vector<Rect>{canvasBounds}));
  EXPECT_EQ(zones.allowed, (std::vector<Rect>{mac}));

  AirPlayPointerGuard guard{std::make_shared<platform::SimPointerSource>(), base::SerialQueue::VirtualClock{}};
  // Must store the same zones that pointerZones computes from the same arguments, including the
  // count.
  guardPointer(guard, mirrored, canvas, tv, AirPlayLink::mirroringCanvas, 43);
  EXPECT_EQ(guard.zones(), zones);
}

}  // namespace
}  // namespace pelorin
