// What an AirPlay TV imposes on the settings, and the still-connected watch
// on the simulated display server and the virtual clock.
#include <gtest/gtest.h>

#include "airplay/airplay.h"
#include "base/virtual_main_queue.h"
#include "model/cast_model.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/cast_values.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::SimDisplayPlug;
using testing::quality;

// Model number given to the displays that play an AirPlay TV here. It counts only when the TV's
// display ID is unknown: airPlayScreenOnline(std::nullopt) wants both vendor and model to match,
// while a known ID needs the vendor alone.
constexpr std::uint32_t kAirp = 0x61697270;

// The single 1920 × 1080 mode keeps the displays alike in all but what the tests vary: name,
// vendor, model and the built-in flag.
SimDisplayPlug plug(const std::string& name, std::uint32_t vendor, std::uint32_t model, bool builtin = false) {
  return {.name = name, .vendor = vendor, .model = model, .builtin = builtin, .modes = {{1, 1920, 1080, 1920, 1080, 60}}};
}

// Nothing here waits in real time: the watch polls only when a test advances `queue`. The current
// display server is process-wide, since the static airPlayScreenOnline reads it too, so SetUp
// installs a fresh one and TearDown takes it away before the next test.
class AirPlayModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    platform::setCurrentDisplayServer(displays);
    builtIn = displays->addDisplay(plug("Écran intégré", 0x610, 0xA050, true));
    model = std::make_unique<CastModel>(CastModelServices{queue, defaults, network.factory(), network.factory(),
                                                          listing, access, info, false, {}, options, 4242});
    // Counts writes, not changes: a poll that finds the TV still there writes true over true and
    // is notified as well. This is how the tests tell a running watch from an ended one while the
    // flag keeps its value.
    model->observe([this](CastModel::Property property) {
      if (property == CastModel::Property::airPlayStillConnected) ++flagWrites;
    });
  }
  void TearDown() override {
    // The model goes first, while the display server is still installed and the services it was
    // given are still alive.
    model.reset();
    platform::setCurrentDisplayServer(nullptr);
  }

  class NoListing final : public SourceListing {
   public:
    // The completion is dropped without being called, so a reading of the sources would never
    // finish. The tests on this fixture check nothing that depends on one.
    void shareableContent(Completion) override {}
  };

  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  NoListing listing;
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  std::shared_ptr<platform::SimDisplayServer> displays = std::make_shared<platform::SimDisplayServer>();
  platform::DisplayId builtIn = 0;
  std::unique_ptr<CastModel> model;
  int flagWrites = 0;
};

// The screen count is brought into the range 1 to 2: 4 becomes 2, 0 and −3 become 1, while 1 and 2
// stay. Whatever the mode given, extended comes out, and uhd2160 becomes fullHD1080.
TEST(AirPlayProfile, ExtendedFullHDWithinTheEnginesScreenCounts) {
  // `expected` is a copy of this with only mode, screens and quality replaced, so the other fields
  // set here must come through airPlayProfile unchanged.
  DeviceProfile given;
  given.quality = quality("uhd2160");
  given.readability = DisplayReadability(150);
  given.placement = DisplayPosition::left;
  given.mainDisplay = true;
  given.serial = 77;
  given.arrangement = TileArrangement{TileArrangement::Style::full, 1, {}};
  struct Case {
    CastMode mode;
    std::int64_t screens, expected;
  };
  for (const Case& c : std::vector<Case>{{CastMode::screen, 4, 2},
                                         {CastMode::window, 0, 1},
                                         {CastMode::extended, -3, 1},
                                         {CastMode::screen, 1, 1},
                                         {CastMode::extended, 2, 2}}) {
    SCOPED_TRACE(c.screens);
    DeviceProfile in = given;
    in.mode = c.mode;
    in.screens = c.screens;
    const DeviceProfile out = CastModel::airPlayProfile(in);
    DeviceProfile expected = given;
    expected.mode = CastMode::extended;
    expected.screens = c.expected;
    expected.quality = quality("fullHD1080");
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.quality.width, 1920);
    EXPECT_EQ(out.quality.height, 1080);
  }
}

TEST_F(AirPlayModelTest, AnAirPlayTVsProfileLoadsWithWhatTheTVImposes) {
  const CastDevice salon{"salon", "Salon", "192.0.2.1", 8009, "Chromecast", CastDevice::Kind::cast};
  const CastDevice cuisine{"airplay:cuisine", "Cuisine", "192.0.2.2", 7000, "AppleTV11,1", CastDevice::Kind::airplay};
  model->setQuality(quality("hd720"));
  model->setScreenCount(4);
  model->discovery().setDevices({salon, cuisine});
  queue.runUntilIdle();
  ASSERT_EQ(model->selectedDevice(), "salon");

  // Stored in screen mode with four screens at 720p.
  DeviceProfile stored = model->currentProfile("airplay:cuisine");
  // Placement is not among the imposed settings, so choose() must bring it back from the stored
  // profile, while mode, screen count and quality go from screen, 4 and hd720 to extended, 2 and
  // fullHD1080.
  stored.placement = DisplayPosition::below;
  model->preferences().save(stored, "airplay:cuisine");
  model->choose("airplay:cuisine");
  EXPECT_EQ(model->mode(), CastMode::extended);
  EXPECT_EQ(model->screenCount(), 2);
  EXPECT_EQ(model->quality().rawValue, "fullHD1080");
  EXPECT_EQ(model->placement(), DisplayPosition::below);
  // Imposing writes no profile and leaves the Cast TV's choice untouched.
  EXPECT_EQ(model->preferences().profiles().at("airplay:cuisine"), stored);
  // Still the value given to setQuality, although model->quality() reads fullHD1080 at this point.
  EXPECT_EQ(defaults.text("videoQuality"), "hd720");

  model->choose("salon");
  EXPECT_EQ(model->mode(), CastMode::screen);
  EXPECT_EQ(model->screenCount(), 4);
  EXPECT_EQ(model->quality().rawValue, "hd720");
}

TEST_F(AirPlayModelTest, ScreenOnlineReadsTheDisplayService) {
  const platform::DisplayId tv = displays->addDisplay(plug("TV de la cuisine", AirPlay::airPlayVendor, kAirp));
  const platform::DisplayId otherModel = displays->addDisplay(plug("Autre", AirPlay::airPlayVendor, 0x1234));
  EXPECT_TRUE(CastModel::airPlayScreenOnline(tv));
  EXPECT_TRUE(CastModel::airPlayScreenOnline(std::nullopt));
  // With a known TV, its vendor alone says it.
  EXPECT_TRUE(CastModel::airPlayScreenOnline(otherModel));
  EXPECT_FALSE(CastModel::airPlayScreenOnline(builtIn));
  EXPECT_FALSE(CastModel::airPlayScreenOnline(9999));

  // `otherModel` stays online, so the search without an ID still meets a display of the AirPlay
  // vendor and has to turn it down on its model.
  displays->removeDisplay(tv);
  EXPECT_FALSE(CastModel::airPlayScreenOnline(tv));
  // Without one: vendor, model and not built in.
  EXPECT_FALSE(CastModel::airPlayScreenOnline(std::nullopt));
  // Same vendor and model as the TV, but built in: the search without an ID passes over it, yet it
  // is accepted when named by its ID.
  const platform::DisplayId builtInLookAlike =
      displays->addDisplay(plug("Intégré", AirPlay::airPlayVendor, kAirp, true));
  EXPECT_FALSE(CastModel::airPlayScreenOnline(std::nullopt));
  EXPECT_TRUE(CastModel::airPlayScreenOnline(builtInLookAlike));

  // This display passes both forms of the check, so the false results that follow come from the
  // unreadable list, then from the absent server. The list is made readable again in between to
  // keep the two causes apart.
  const platform::DisplayId lookAlike = displays->addDisplay(plug("TV", AirPlay::airPlayVendor, kAirp));
  EXPECT_TRUE(CastModel::airPlayScreenOnline(std::nullopt));
  displays->setListReadable(false);
  EXPECT_FALSE(CastModel::airPlayScreenOnline(std::nullopt));
  EXPECT_FALSE(CastModel::airPlayScreenOnline(lookAlike));
  displays->setListReadable(true);
  platform::setCurrentDisplayServer(nullptr);
  EXPECT_FALSE(CastModel::airPlayScreenOnline(lookAlike));
}

TEST_F(AirPlayModelTest, WatchTurnsFalseWithinTwoSecondsOfTheTVGoingAway) {
  const platform::DisplayId tv = displays->addDisplay(plug("TV de la cuisine", AirPlay::airPlayVendor, kAirp));
  model->watchAirPlayStillConnected(tv);
  EXPECT_TRUE(model->airPlayStillConnected());
  // The watch writes true once as it starts, then polls at 2, 4, 6 and 8 s, which makes five
  // writes by 9 s.
  queue.advance(9s);
  EXPECT_TRUE(model->airPlayStillConnected());
  EXPECT_EQ(flagWrites, 1 + 4) << "one write per poll, every 2 s";

  // Gone half-way between two polls.
  queue.advance(1s);
  // The clock stands at 10 s, where the fifth poll has just seen the TV. The next is due at 12 s,
  // so the flag is still true at 11.999 s and false 1 ms later.
  displays->removeDisplay(tv);
  queue.advance(1999ms);
  EXPECT_TRUE(model->airPlayStillConnected());
  queue.advance(1ms);
  EXPECT_FALSE(model->airPlayStillConnected());
  // The watch has ended: no more polls.
  const int writes = flagWrites;
  // With the TV back online, a poll still running would write the flag and turn it true again.
  displays->addDisplay(plug("TV de la cuisine", AirPlay::airPlayVendor, kAirp));
  queue.advance(60s);
  EXPECT_EQ(flagWrites, writes);
  EXPECT_FALSE(model->airPlayStillConnected());
}

// The TV stays online throughout, so only the time limit can turn the flag false.
TEST_F(AirPlayModelTest, WatchEndsAfterSixHundredSeconds) {
  displays->addDisplay(plug("TV de la cuisine", AirPlay::airPlayVendor, kAirp));
  model->watchAirPlayStillConnected(std::nullopt);
  queue.advance(598s);
  EXPECT_TRUE(model->airPlayStillConnected());
  queue.advance(2s);
  EXPECT_FALSE(model->airPlayStillConnected());
  const int writes = flagWrites;
  queue.advance(60s);
  EXPECT_EQ(flagWrites, writes);
}

TEST_F(AirPlayModelTest, ANewWatchOrANewStartCancelsTheRunningOne) {
  const platform::DisplayId tv = displays->addDisplay(plug("TV de la cuisine", AirPlay::airPlayVendor, kAirp));
  model->watchAirPlayStillConnected(tv);
  queue.advance(1s);
  // Started at 1 s, this watch polls at 3, 5, 7, 9 and 11 s: five writes in the 10 s counted. The
  // first, left running, would add its own at 2, 4, 6, 8 and 10 s.
  model->watchAirPlayStillConnected(tv);
  flagWrites = 0;
  queue.advance(10s);
  EXPECT_EQ(flagWrites, 5) << "only the second watch polls";

  model->resetAirPlayStillConnected();
  EXPECT_FALSE(model->airPlayStillConnected());
  // Zeroed after the reset so that only a poll left over from the cancelled watch could raise it.
  flagWrites = 0;
  queue.advance(30s);
  EXPECT_EQ(flagWrites, 0);
  EXPECT_FALSE(model->airPlayStillConnected()) << "the TV is still online, but nobody watches";
}

TEST_F(AirPlayModelTest, AModelGoneDuringTheWatchIsLeftAlone) {
  displays->addDisplay(plug("TV de la cuisine", AirPlay::airPlayVendor, kAirp));
  model->watchAirPlayStillConnected(std::nullopt);
  model.reset();
  queue.advance(10s);
  // The one write is the true set as the watch started. Polls would have fallen due from 2 s on,
  // but none may touch the destroyed model or reach its observer.
  EXPECT_EQ(flagWrites, 1);
}

}  // namespace
}  // namespace pelorin
