// Settings written while a session runs or ends, without a session: the
// locked AirPlay settings, the Cast-side choices kept across an AirPlay TV,
// the 4K encoder measurement's gating, and the Wi-Fi advice rule.
#include <gtest/gtest.h>

#include "base/virtual_main_queue.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "model/cast_model.h"
#include "model/wifi_advice.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "platform/wifi/sim/sim_wifi.h"
#include "support/cast_values.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using testing::airPlayTV;
using testing::castTV;
using testing::quality;

// Checks what a CastModel does with settings written around a session, using a virtual clock and
// simulated services instead of a real network, screen or encoder. The tests build a model on a
// memory store, hand a TV list to its discovery and drain the queue, so that a TV is selected and
// its profile exists before anything else is tried. Session flags are then raised by hand,
// settings are written, and the result is read from the model, the stored profiles and the
// recorded notifications. A scenario that needs an empty store calls fresh() before create(). The
// Wi-Fi rule is tested apart, without a model.
class NoListing final : public SourceListing {
 public:
  void shareableContent(Completion) override {}
};

// The encoder measurement as the test scripts it: counts its runs, takes a
// second and gives `result`.
struct ScriptedProbe {
  int runs = 0;
  // No value stands for a measurement without a verdict: nothing is stored, and a later refresh
  // may measure again.
  std::optional<UltraHDEncoderCapacity> result;
};

// The coroutine keeps the pointer across its sleep, so the probe must outlive it; in the fixture
// the probe is declared before the model and is destroyed after it.
base::Task<std::optional<UltraHDEncoderCapacity>> scriptedMeasure(ScriptedProbe* probe) {
  // Counted before the sleep, so a measurement that a session interrupts still shows as one run.
  ++probe->runs;
  co_await base::sleep(1s);
  co_return probe->result;
}

class LiveSettingsTest : public ::testing::Test {
 protected:
  // A fixed bundle identifier and a fixed description of this computer keep the tests independent
  // of the machine they run on.
  LiveSettingsTest() {
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
  }

  CastModel& create(bool forceUltraHD = false) {
    CastModelServices services{queue, *defaults, network.factory(), network.factory(), listing, access, info,
                               forceUltraHD, {}, options, 4242};
    // The lambda reads the fixture's probe when it is called, so a test can replace the script
    // between two models without touching this line.
    services.measureUltraHDEncoder = [this] { return scriptedMeasure(&probe); };
    model = std::make_unique<CastModel>(std::move(services));
    // Registered once the model is built, so nothing from its construction lands in `heard`.
    model->observe([this](CastModel::Property property) { heard.push_back(property); });
    return *model;
  }

  // A new store; the model on the old one goes first.
  void fresh() {
    // `heard` and `probe` are left as they are; a test that needs them empty resets them itself.
    model.reset();
    defaults = std::make_unique<base::MemoryDefaults>();
  }

  // The machine and system version come from the same simulated info that the model is given, so
  // the stored capacity counts as measured on this computer. The timings are the ones expected in
  // the log line, where 11.34 is shown as 11.3.
  UltraHDEncoderCapacity capacity(std::int64_t rate) const {
    return UltraHDEncoderCapacity{rate, 11.34, 14.5, 6.0, UltraHDEncoderProbe::machine(info),
                                  UltraHDEncoderProbe::systemVersion(info)};
  }

  base::VirtualMainQueue queue;
  std::unique_ptr<base::MemoryDefaults> defaults = std::make_unique<base::MemoryDefaults>();
  dnssd::SimDnsSd network;
  NoListing listing;
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  ScriptedProbe probe;
  std::vector<CastModel::Property> heard;
  // Declared last so that it is destroyed first, while the queue, the store and the simulated
  // services it was given still exist.
  std::unique_ptr<CastModel> model;
};

// The lock needs an AirPlay session and, with it, either the busy or the stopping flag. A locked
// write is undone and leaves the profile untouched; an unlocked one reaches the profile of the
// selected TV.
TEST_F(LiveSettingsTest, LockedSettingsComeBackWhileAnAirPlaySessionRunsOrEnds) {
  struct Write {
    const char* name;
    std::function<void(CastModel&)> write;
    // Compares with the value a new model starts from. The quality row looks at the text size too,
    // because going from 720p to 4K on one screen also changes that size, and both have to be
    // back.
    std::function<bool(const CastModel&)> unchanged;
    CastModel::Property property;
  };
  const std::vector<Write> writes = {
      {"mode", [](CastModel& m) { m.setMode(CastMode::extended); },
       [](const CastModel& m) { return m.mode() == CastMode::screen; }, CastModel::Property::mode},
      {"quality", [](CastModel& m) { m.setQuality(quality("uhd2160")); },
       [](const CastModel& m) { return m.quality() == quality("hd720") && m.readability().percent() == 100; },
       CastModel::Property::quality},
      {"screen count", [](CastModel& m) { m.setScreenCount(3); },
       [](const CastModel& m) { return m.screenCount() == 1; }, CastModel::Property::screenCount},
  };
  struct State {
    const char* name;
    bool airPlay, busy, stopping;
    bool locked;
  };
  // The last two rows show that neither half locks alone: an AirPlay session with both flags down,
  // then a busy session that is not AirPlay.
  const State states[] = {
      {"AirPlay running", true, true, false, true},
      {"AirPlay ending", true, false, true, true},
      {"AirPlay over", true, false, false, false},
      {"Cast running", false, true, false, false},
  };
  for (const State& state : states) {
    for (const Write& w : writes) {
      // A new store for each pair of state and write, because an unlocked write saves a profile
      // that the next pair would otherwise start from.
      fresh();
      CastModel& m = create();
      m.discovery().setDevices({castTV("salon")});
      queue.runUntilIdle();
      // Copied after the queue is drained: the profile exists only once the listed TV has been
      // selected.
      const auto profileBefore = m.preferences().profiles().at("salon");
      m.setLiveIsAirPlay(state.airPlay);
      m.setBusy(state.busy);
      m.setStopping(state.stopping);
      // Listing the TV and raising the flags come before this, so what is heard from here on
      // belongs to the write under test.
      heard.clear();
      w.write(m);
      const std::string label = std::string(state.name) + " / " + w.name;
      EXPECT_EQ(w.unchanged(m), state.locked) << label;
      if (state.locked) {
        // Observers see the write, then the old value back; nothing else runs.
        EXPECT_EQ(heard, (std::vector<CastModel::Property>{w.property, w.property})) << label;
        EXPECT_EQ(m.preferences().profiles().at("salon"), profileBefore) << label;
      } else {
        EXPECT_NE(m.preferences().profiles().at("salon"), profileBefore) << label;
      }
    }
  }
}

TEST_F(LiveSettingsTest, CastSideChoicesSurviveAnAirPlayTV) {
  CastModel& m = create();
  m.discovery().setDevices({castTV("salon"), castTV("bureau"), castTV("cuisine"), airPlayTV("chambre"),
                            airPlayTV("grenier")});
  queue.runUntilIdle();
  // The first Cast TV listed is selected automatically, so the two writes below go into salon's
  // profile.
  ASSERT_EQ(m.selectedDevice(), "salon");
  m.setScreenCount(2);
  m.setQuality(quality("fullHD1080"));
  const CastSideChoice cast{CastMode::screen, 2, quality("fullHD1080")};

  // Kept once, on the first AirPlay TV; a second one does not replace it.
  m.choose("airplay:chambre");
  EXPECT_EQ(m.castSideBeforeAirPlay(), cast);
  // These values belong to the AirPlay TV. They differ from the kept 2 screens and 1080p, so
  // finding those again on bureau proves that they were restored and not merely left in place.
  m.setScreenCount(1);
  m.setQuality(quality("hd720"));
  m.choose("airplay:grenier");
  EXPECT_EQ(m.castSideBeforeAirPlay(), cast);

  // A Cast TV without a profile gets them back, and they are forgotten.
  m.choose("bureau");
  EXPECT_EQ(m.screenCount(), 2);
  EXPECT_EQ(m.quality(), quality("fullHD1080"));
  EXPECT_EQ(m.castSideBeforeAirPlay(), std::nullopt);
  // The restored choice is also saved as bureau's first profile.
  EXPECT_EQ(m.preferences().profiles().at("bureau").screens, 2);

  // A Cast TV with a profile uses it and forgets what was kept.
  m.choose("airplay:chambre");
  EXPECT_EQ(m.castSideBeforeAirPlay(), cast);
  // With 3 screens set on the AirPlay TV, the 2 read after the switch cannot be left over from it.
  m.setScreenCount(3);
  m.choose("salon");
  EXPECT_EQ(m.screenCount(), 2);  // salon's profile
  EXPECT_EQ(m.castSideBeforeAirPlay(), std::nullopt);
}

// The measurement starts after a wait that follows the listing of the TV, then takes one second of
// virtual time. Conditions are tried before the wait, during it and during the measurement itself.
TEST_F(LiveSettingsTest, EncoderMeasurementRunsOnlyWhenItCanMatter) {
  struct Case {
    const char* name;
    // The defaults describe the case that measures and stores; the other rows change just the
    // fields that stop it.
    bool cached = false;
    bool force = false;
    std::string model = "Chromecast Ultra";
    double load = 0.5;
    std::optional<std::int64_t> result = 60;
    // When the session flag goes up, in seconds after the TV is listed; none: never.
    std::optional<double> busyAt;
    int runs = 1;
    // Whether the model itself stored a result, as opposed to finding one that was there before.
    bool stored = true;
  };
  const std::vector<Case> cases = {
      {.name = "measured and stored"},
      {.name = "already measured", .cached = true, .runs = 0, .stored = false},
      {.name = "4K forced", .force = true, .runs = 0, .stored = false},
      {.name = "TV without 4K", .model = "Chromecast", .runs = 0, .stored = false},
      {.name = "busy computer", .load = 2.5, .runs = 0, .stored = false},
      {.name = "no verdict", .result = std::nullopt, .stored = false},
      {.name = "session during the wait", .busyAt = 1.0, .runs = 0, .stored = false},
      {.name = "session during the measurement", .busyAt = 2.5, .runs = 1, .stored = false},
  };
  for (const Case& c : cases) {
    fresh();
    probe = ScriptedProbe{};
    if (c.result) probe.result = capacity(*c.result);
    // Stored before the model exists, so the measurement is already there when the TV is listed.
    if (c.cached) UltraHDEncoderProbe::store(capacity(30), *defaults);
    info.load = c.load;
    testing::LogCapture log;
    CastModel& m = create(c.force);
    m.discovery().setDevices({castTV("tv", c.model)});
    queue.runUntilIdle();
    if (c.busyAt) {
      // One second falls in the wait, so the measurement never starts and the count stays 0. At
      // 2.5 seconds it is under way: the run counts, but its result is dropped.
      queue.advance(std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(*c.busyAt)));
      m.setBusy(true);
    }
    // Long enough for the rest of the wait and the one-second measurement.
    queue.advance(5s);
    EXPECT_EQ(probe.runs, c.runs) << c.name;
    // The flag has to come down on the abandoned paths too, not just after a stored result.
    EXPECT_FALSE(m.measuringEncoder()) << c.name;
    const auto stored = UltraHDEncoderProbe::cached(*defaults, info);
    // In the "already measured" row the cache holds the test's own entry, which must not pass for
    // one the model wrote.
    EXPECT_EQ(stored.has_value() && !c.cached, c.stored) << c.name;
    if (c.stored) {
      EXPECT_EQ(m.ultraHDFrameRate(), 60) << c.name;
      EXPECT_TRUE(testing::waitUntil([&] {
        return log.contains("Orvanta: encodeur 4K mesuré : 60 i/s (médiane 11.3 ms, p95 14.5 ms ; 1080p 6.0 ms)");
      })) << c.name;
      // Once stored, never again.
      m.setBusy(false);
      // With no session in the way, the stored result is what stops this refresh, and the count
      // stays at 1.
      m.refreshUltraHD();
      queue.advance(5s);
      EXPECT_EQ(probe.runs, 1) << c.name;
    }
  }

  // Without a verdict a later refresh measures again.
  fresh();
  // The new script has no result, so the measurement ends without a verdict.
  probe = ScriptedProbe{};
  info.load = 0.5;
  CastModel& m = create();
  m.discovery().setDevices({castTV("tv", "Chromecast Ultra")});
  queue.runUntilIdle();
  // A refresh during the wait neither starts another one nor delays it.
  queue.advance(1500ms);
  // This refresh comes at 1.5 seconds and the count is read at 2.1. A refresh that restarted the
  // wait would leave it at 0 there.
  m.refreshUltraHD();
  queue.advance(600ms);
  EXPECT_EQ(probe.runs, 1);
  // Lets the first measurement end. The next refresh then goes through a wait and a measurement of
  // its own, which brings the count to 2.
  queue.advance(5s);
  m.refreshUltraHD();
  queue.advance(5s);
  EXPECT_EQ(probe.runs, 2);
}

// AWDL is the wireless link behind AirDrop and Continuity. Without it there is no advice, whatever
// the channel.
TEST(WiFiAdvice, LineRule) {
  const std::string advice36 =
      "Wi-Fi : canal 36 (5 GHz). AirDrop et Continuité en sortent par moments, d’où de courtes coupures : le "
      "canal 44 ou 149 en 5 GHz les évite.";
  const std::string advice11 =
      "Wi-Fi : canal 11 (2,4 GHz). AirDrop et Continuité en sortent par moments, d’où de courtes coupures : le "
      "canal 44 ou 149 en 5 GHz les évite.";
  struct Case {
    std::optional<int> channel;
    bool fiveGHz, awdl;
    std::optional<std::string> line;
  };
  // The number alone does not decide: 36 in 5 GHz is advised against, 44 and 149 are not. Outside
  // 5 GHz, 11 gets the line while 6 does not. An unknown channel gives none.
  const Case cases[] = {
      {36, true, true, advice36},      {11, false, true, advice11},     {6, false, true, std::nullopt},
      {44, true, true, std::nullopt},  {149, true, true, std::nullopt}, {149, false, true, std::nullopt},
      {36, true, false, std::nullopt}, {std::nullopt, false, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WiFiAdvice::line(c.channel, c.fiveGHz, c.awdl), c.line) << c.channel.value_or(-1);
  }
  // From the platform: a 6 GHz channel is not a 5 GHz one.
  wifi::SimWiFi sim;
  sim.awdl = true;
  sim.channel = wifi::Channel{11, wifi::Band::ghz6};
  EXPECT_EQ(WiFiAdvice::current(sim), advice11);
  sim.channel = wifi::Channel{36, wifi::Band::ghz5};
  EXPECT_EQ(WiFiAdvice::current(sim), advice36);
  sim.awdl = false;
  EXPECT_EQ(WiFiAdvice::current(sim), std::nullopt);
  sim.awdl = true;
  // With AWDL on but no channel known, there is nothing to advise about.
  sim.channel.reset();
  EXPECT_EQ(WiFiAdvice::current(sim), std::nullopt);
}

}  // namespace
}  // namespace pelorin
