// Plans over random display lists: their shape always holds, and a plan
// applied on the simulated server leaves nothing more to do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "airplay/airplay_arrangement.h"
#include "airplay_fixtures.h"
#include "platform/display/sim/sim_display_server.h"

namespace pelorin {
namespace {

using namespace airplay_fixtures;
using AirPlay::Plan;
using platform::DisplayId;
using platform::SimDisplayServer;

// Numbers come from the engine by remainder and not through the standard distributions, whose
// results differ between libraries. With a fixed seed a failing round can be run again.
struct Random {
  std::mt19937 engine;
  explicit Random(unsigned seed) : engine(seed) {}
  // n must be above 0, since a remainder by 0 is undefined; pick therefore needs a list that is
  // not empty.
  int below(int n) { return static_cast<int>(engine() % static_cast<unsigned>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& from) {
    return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))];
  }
  // Whole or half points, as a scaled desktop may give.
  double place(int span) { return (below(2 * span + 1) - span) * 160.0 + (chance(30) ? 0.5 : 0.0); }
  // Draws the size, then x, then y, as a braced list is evaluated in order. place(30) covers -30
  // to 30 steps of 160, so x runs from -4800 to 4800, with half a point added at times.
  Rect frame() {
    static const std::vector<Size> sizes = {{1512, 982}, {1920, 1080}, {1280, 720}, {2560, 1440}, {800, 600}};
    Size s = pick(sizes);
    return {place(30), place(8), s.width, s.height};
  }
};

// Infinity equals its own rounding, so isfinite has to rule it out.
bool whole(Point p) { return std::isfinite(p.x) && std::isfinite(p.y) && p.x == std::round(p.x) && p.y == std::round(p.y); }

void expectWellFormed(const Plan& plan, std::optional<std::uint32_t> tv, const std::string& what) {
  // The search stops at the first pair that does not rise, so both 3, 2 and 2, 2 fail.
  EXPECT_TRUE(std::adjacent_find(plan.unmirror.begin(), plan.unmirror.end(), std::greater_equal<>()) ==
              plan.unmirror.end())
      << what << ": unmirror ascending without repeats";
  if (tv) {
    EXPECT_EQ(std::count(plan.unmirror.begin(), plan.unmirror.end(), *tv), 0) << what << ": the TV is never released";
  }
  for (const auto& [id, p] : plan.origins) EXPECT_TRUE(whole(p)) << what << ": origin of " << id << " " << p;
}

TEST(AirPlayPlanPropertyTest, PlansOverRandomListsAreWellFormed) {
  Random random(20261216);
  for (int round = 0; round < 3000; ++round) {
    // Up to eight displays numbered 1–12; numbers 13–15 are displays that are gone.
    std::vector<std::uint32_t> numbers(12);
    for (std::uint32_t i = 0; i < 12; ++i) numbers[i] = i + 1;
    std::shuffle(numbers.begin(), numbers.end(), random.engine);
    // Cutting the shuffled 1–12 down to between one and eight entries gives distinct numbers in no
    // particular order, so the planner cannot lean on a sorted list.
    numbers.resize(static_cast<std::size_t>(1 + random.below(8)));

    AirPlay::DisplayList displays;
    for (std::uint32_t id : numbers) {
      static const std::vector<std::uint32_t> vendors = {dell, ours, aapl, 0x610};
      AirPlayDisplay d = display(id, random.pick(vendors), random.frame());
      d.builtin = d.vendor == 0x610;
      d.model = random.chance(70) ? airp : 1;
      d.active = random.chance(85);
      if (random.chance(40)) d.name = random.chance(50) ? "Salon" : "Chambre";
      if (random.chance(10)) d.pixelSize = {1, 1};
      if (random.chance(35)) {
        // Masters are drawn freely, so chains and loops of copies can occur, and about a quarter
        // of the draws name a display that is gone. Only a display copying itself is left out. The
        // plans for such lists need to be well formed, nothing more.
        std::uint32_t master = random.chance(75) ? random.pick(numbers) : 13 + random.below(3);
        if (master != id) d.mirrorsID = master;
      }
      displays.push_back(d);
    }
    displays[static_cast<std::size_t>(random.below(static_cast<int>(displays.size())))].main = true;

    std::uint32_t canvas = random.chance(90) ? random.pick(numbers) : 14;
    std::optional<std::uint32_t> tv;
    if (random.chance(75)) tv = random.chance(85) ? random.pick(numbers) : 15;
    // One display cannot be both canvas and TV, so on a clash the TV is dropped.
    if (tv == canvas) tv.reset();
    std::map<std::uint32_t, Rect> macBefore;
    std::vector<AirPlay::WorkScreen> work;
    for (std::uint32_t id : numbers) {
      // An empty tv equals no number, so without a TV only the canvas is skipped. Each other
      // display goes into macBefore in 40 % of cases, else into work in 30 % of the rest, and
      // never into both.
      if (id == canvas || id == tv) continue;
      if (random.chance(40)) {
        macBefore[id] = random.frame();
      } else if (random.chance(30)) {
        work.push_back({id, random.frame()});
      }
    }
    std::uint32_t macMain = random.chance(80) ? random.pick(numbers) : 13;
    AirPlayLink link = AirPlay::link(tv, displays, canvas);
    bool wantMirror = random.chance(50);

    std::string what = "round " + std::to_string(round);
    expectWellFormed(AirPlay::plan(displays, macBefore, macMain, work, canvas, tv, link, wantMirror), tv, what);
    expectWellFormed(AirPlay::stopPlan(displays, macMain, canvas, tv), tv, what + " (stop)");
    // Stops at the first bad round, whose number is in the message.
    if (::testing::Test::HasFailure()) return;
  }
}

// A session's desk on the simulated server: the computer's displays, then
// the canvas, work screens and the TV, then whatever the user or the system
// did to them.
TEST(AirPlayPlanPropertyTest, AppliedPlanLeavesNothingMoreToDo) {
  Random random(43);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto server = std::make_shared<SimDisplayServer>();
    std::vector<DisplayId> mac;
    double x = 0;
    int macCount = 1 + random.below(3);
    for (int i = 0; i < macCount; ++i) {
      platform::SimDisplayPlug plug;
      plug.name = "Écran " + std::to_string(i);
      plug.builtin = i == 0 && random.chance(50);
      plug.vendor = plug.builtin ? 0x610 : dell;
      Rect f = random.frame();
      plug.modes = {{0, static_cast<std::int64_t>(f.width), static_cast<std::int64_t>(f.height),
                     static_cast<std::int64_t>(f.width), static_cast<std::int64_t>(f.height), 60}};
      // The displays stand side by side from x 0. y is rounded because frame may give half points.
      plug.origin = {x, random.chance(30) ? std::round(f.y) : 0.0};
      x += f.width;
      mac.push_back(server->addDisplay(plug));
    }
    if (mac.size() > 1 && random.chance(20)) server->mirror(mac[1], mac[0]);

    // Made before the canvas, the work screens and the TV exist, so macBefore holds only the
    // computer's own layout.
    AirPlayArrangement arrangement(server);
    ASSERT_TRUE(arrangement.macMain());

    auto virtualDisplay = [&](std::uint32_t serial, std::uint32_t w, std::uint32_t h) {
      platform::VirtualDisplayDescriptor descriptor;
      descriptor.name = serial == 1 ? AirPlay::canvasName() : "Écran étendu";
      descriptor.vendor = ours;
      descriptor.product = 1;
      descriptor.serial = serial;
      auto made = server->createVirtualDisplay(descriptor);
      // EXPECT and not ASSERT: a fatal assertion returns without a value, and this lambda has a
      // result.
      EXPECT_TRUE(made->applySettings({false, 0, {{w, h, 60}}}));
      return made;
    };
    std::vector<std::unique_ptr<platform::VirtualDisplay>> virtuals;
    virtuals.push_back(virtualDisplay(1, 1920, 1080));
    const DisplayId canvas = virtuals.back()->displayId();
    std::vector<AirPlay::WorkScreen> work;
    int workCount = random.below(3);
    for (int i = 0; i < workCount; ++i) {
      virtuals.push_back(virtualDisplay(2 + i, 1280, 720));
      work.push_back({virtuals.back()->displayId(), {1280.0 * i + 500, 300, 1280, 720}});
    }
    platform::SimDisplayPlug tvPlug;
    tvPlug.name = "Salon";
    tvPlug.vendor = aapl;
    tvPlug.model = airp;
    tvPlug.origin = {random.place(20), 0};
    const DisplayId tvDisplay = server->addDisplay(tvPlug);

    // Mirror sets and moves made behind the program's back; no cycles, and
    // the main display stays the master of its set, as the system keeps it.
    std::vector<DisplayId> all = mac;
    all.push_back(canvas);
    for (const auto& w : work) all.push_back(w.id);
    all.push_back(tvDisplay);
    int changes = random.below(4);
    for (int i = 0; i < changes; ++i) {
      DisplayId a = random.pick(all), b = random.pick(all);
      if (random.chance(30)) {
        server->moveDisplay(a, {std::round(random.place(20)), 0});
        continue;
      }
      auto isCopy = [&](DisplayId id) { return server->display(id)->mirrorsId != 0; };
      bool copied = std::any_of(all.begin(), all.end(), [&](DisplayId o) { return server->display(o)->mirrorsId == a; });
      // Keeps mirror sets one level deep: b must not be a copy, and a must neither have copies nor
      // be main. If a is already a copy, it changes master.
      if (a != b && !isCopy(b) && !copied && !server->display(a)->main) server->mirror(a, b);
    }

    std::set<std::uint32_t> ourIds = {canvas};
    for (const auto& w : work) ourIds.insert(w.id);
    // Holds only the computer's displays, so the TV counts as new.
    const std::set<std::uint32_t> before(mac.begin(), mac.end());
    const bool wantMirror = random.chance(60);
    // Reads the server afresh on each call, so the second plan sees what applying the first one
    // did, and the link is worked out again too.
    auto planNow = [&] {
      auto displays = AirPlayArrangement::onlineDisplays(*server);
      auto tv = AirPlay::tv(displays, ourIds, before, std::string("Salon"));
      EXPECT_EQ(tv, tvDisplay);
      return AirPlay::plan(displays, arrangement.macBefore(), *arrangement.macMain(), work, canvas, tv,
                           AirPlay::link(tv, displays, canvas), wantMirror);
    };
    const Plan first = planNow();
    try {
      // The result is not checked, because the first plan may be empty and configure then returns
      // false.
      arrangement.configure(first, {}, platform::ConfigureOption::forAppOnly);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "applying " << first << ": " << e.what();
    }
    const Plan again = planNow();
    // A repeat of the first plan is accepted besides an empty one, since a plan may name origins
    // that are already in place. A different second plan would mean that applying the first had
    // changed what is wanted.
    EXPECT_TRUE(again.empty() || again == first) << "first " << first << "\nagain " << again;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace pelorin
