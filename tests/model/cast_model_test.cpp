/*
 * Exercises a CastModel from creation to destruction against a simulated network, screen
 * permission and source listing. Device lists enter through discovery and reach the model by way
 * of the virtual queue, so tests drain it before reading the selection; selecting a TV then loads
 * its profile or creates one. Source lists take another path: the fake listing holds the model's
 * request until the test answers or fails it. Stores are made by the tests and must outlive the
 * models built on them, which lets a second model read what a first one saved. The closing tests
 * check two value rules without a model.
 */
#include "model/cast_model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <limits>

#include "base/virtual_main_queue.h"
#include "capture/ultra_hd_encoder_probe.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/cast_values.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

using screen_access::SimScreenAccess;
using testing::airPlayTV;
using testing::castTV;
using testing::kOwnProcess;
using testing::quality;

// A listing whose answers the test gives.
class FakeListing final : public SourceListing {
 public:
  // The request is kept, not answered, so the model stays in its loading state for as long as the
  // test wants.
  void shareableContent(Completion completion) override { pending.push_back(std::move(completion)); }
  void answer(ShareableContent content) { next()(std::move(content), ""); }
  void fail(const std::string& failure) { next()(std::nullopt, failure); }
  // Takes the oldest request out of the queue before the caller runs it, so a request made from
  // inside the answer would simply join the end. One must be pending when this is called.
  Completion next() {
    EXPECT_FALSE(pending.empty());
    Completion completion = std::move(pending.front());
    pending.pop_front();
    return completion;
  }
  // Counts requests still waiting, not those ever made: answering one lowers it.
  int asked() const { return static_cast<int>(pending.size()); }
  std::deque<Completion> pending;
};

// The default size is large enough for the window to be listed, so a test states a size only when
// it wants to try the limit.
ShareableWindow window(std::uint32_t id, std::optional<std::string> application, double width = 400,
                       double height = 300, std::int64_t pid = 100) {
  ShareableWindow w;
  w.windowID = id;
  w.title = "w" + std::to_string(id);
  // Without an application the process number is not used at all; such a window has no known
  // owner.
  if (application) w.application = OwningApplication{pid, *application};
  w.frame = Rect{0, 0, width, height};
  return w;
}

class CastModelTest : public ::testing::Test {
 protected:
  CastModelTest() {
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
  }

  // Takes any store, so a test can use one per case or put two models in turn on the same file.
  // The store must outlive the returned model.
  std::unique_ptr<CastModel> makeModel(base::Defaults& store, bool forceUltraHD = false) {
    return std::make_unique<CastModel>(CastModelServices{queue, store, network.factory(), network.factory(), listing,
                                                         access, info, forceUltraHD, {}, options, kOwnProcess});
  }
  // The fixture's store is shared by successive calls. The previous model is destroyed once the
  // new one is built, so a reference from an earlier call must not be used afterwards.
  CastModel& create(bool forceUltraHD = false) {
    model = makeModel(defaults, forceUltraHD);
    return *model;
  }

  // Announces and resolves a Cast TV on the simulated network.
  std::shared_ptr<dnssd::SimService> announce(const std::string& name, const std::string& host) {
    auto service = network.browser("_googlecast._tcp.")->announce(name);
    resolve(service, host);
    return service;
  }
  // Calling it again for the same service with another host plays a TV that changes its address
  // while keeping its name.
  void resolve(const std::shared_ptr<dnssd::SimService>& service, const std::string& host) {
    // The record carries the keys a Cast device publishes, among them `fn` for its friendly name
    // and `md` for its model.
    service->completeResolution({dnssd::socketAddress(host)}, 8009,
                                dnssd::txtRecordFromEntries({"fn=" + service->name(), "md=Chromecast", "ca=4101"}));
  }

  base::VirtualMainQueue queue;
  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  FakeListing listing;
  SimScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  // Declared last so that it is destroyed before the store and the services it refers to.
  std::unique_ptr<CastModel> model;
};

// An accepted value is taken as stored. Anything else falls back to a default in memory, and the
// store is left alone.
TEST_F(CastModelTest, CreationReadsTheStoredSettings) {
  struct Case {
    const char* name;
    // Runs before the model is made, because the settings are read while it is created.
    std::function<void(base::Defaults&)> store;
    std::string quality;
    CastPriority priority;
    std::int64_t cursor;
    bool autoReconnect;
    bool audioOnTV;
    bool airPlayBeta;
  };
  const std::vector<Case> cases = {
      {"nothing stored", [](base::Defaults&) {}, "hd720", CastPriority::reactive, 150, true, true, false},
      {"kept",
       [](base::Defaults& d) {
         d.set("videoQuality", "custom-1000x600");
         d.set("priority", "cinema");
         d.set("cursorPercent", 300);
         d.set("autoReconnect", false);
         d.set("audioOnTV", false);
         d.set("airPlayBeta", true);
       },
       "custom-1000x600", CastPriority::cinema, 300, false, false, true},
      {"4K and odd values",
       [](base::Defaults& d) {
         // 4K is not taken up at creation, when no TV is known to accept it; the model starts at
         // 1080p instead.
         d.set("videoQuality", "uhd2160");
         // The stored names are compared with their case: "Sharp" is not "sharp", so the priority
         // falls back to reactive.
         d.set("priority", "Sharp");
         // 175 is not an accepted size, so the cursor goes to its default of 150.
         d.set("cursorPercent", 175);
       },
       "fullHD1080", CastPriority::reactive, 150, true, true, false},
      {"unknown quality and wrong kinds",
       [](base::Defaults& d) {
         d.set("videoQuality", "custom-3000x2000");
         d.set("priority", 1);
         // Text where a number belongs is not converted, although 200 itself would be accepted.
         // The numeric priority and the textual boolean are refused in the same way.
         d.set("cursorPercent", "200");
         d.set("airPlayBeta", "oui");
       },
       "hd720", CastPriority::reactive, 150, true, true, false},
  };
  for (const Case& c : cases) {
    base::MemoryDefaults store;
    c.store(store);
    const Json::Value before = store.object("videoQuality").value_or(Json::Value());
    auto created = makeModel(store);
    EXPECT_EQ(created->quality().rawValue, c.quality) << c.name;
    EXPECT_EQ(created->priority(), c.priority) << c.name;
    EXPECT_EQ(created->cursorPercent(), c.cursor) << c.name;
    EXPECT_EQ(created->autoReconnect(), c.autoReconnect) << c.name;
    // The setting also lives in the reconnection state, as the AirPlay one does in discovery; both
    // copies have to agree from the start.
    EXPECT_EQ(created->reconnection().enabled, c.autoReconnect) << c.name;
    EXPECT_EQ(created->audioOnTV(), c.audioOnTV) << c.name;
    EXPECT_EQ(created->airPlayBeta(), c.airPlayBeta) << c.name;
    EXPECT_EQ(created->discovery().airPlayEnabled(), c.airPlayBeta) << c.name;
    // Nothing searched, read or loaded; the fallbacks are not written back.
    EXPECT_FALSE(created->discovery().running()) << c.name;
    EXPECT_EQ(store.object("deviceProfiles"), std::nullopt) << c.name;
    EXPECT_EQ(store.object("videoQuality").value_or(Json::Value()), before) << c.name;
  }
  // The listing is shared by the models of the loop, so a zero here covers them together.
  EXPECT_EQ(listing.asked(), 0);

  CastModel& fresh = create();
  EXPECT_EQ(fresh.phase(), "Prêt à diffuser");
  EXPECT_EQ(fresh.detail(), "Choisis ce que tu veux partager et ta Chromecast.");
  EXPECT_TRUE(fresh.permitted());
  EXPECT_EQ(fresh.mode(), CastMode::screen);
  EXPECT_EQ(fresh.placement(), DisplayPosition::right);
  EXPECT_EQ(fresh.readability().percent(), 100);
  EXPECT_EQ(fresh.selectedDevice(), "");
  EXPECT_EQ(fresh.ultraHDFrameRate(), std::nullopt);
  EXPECT_EQ(fresh.reconnection().revision, 0u);
  EXPECT_FALSE(fresh.reconnection().request.has_value());

  // The permission is read when a model is created. This create() also destroys the model behind
  // `fresh`.
  access.setState(SimScreenAccess::State::denied);
  EXPECT_FALSE(create().permitted());
}

// Several obstacles can hold at once, but a single reason is shown. The test removes them one by
// one and checks which comes next.
TEST_F(CastModelTest, StartReasonsComeInTheirOrder) {
  CastModel& m = create();
  m.discovery().setDevices({castTV("salon"), airPlayTV("chambre")});
  queue.runUntilIdle();
  ASSERT_EQ(m.selectedDevice(), "salon");

  // Three obstacles are raised together, so each removal below shows the next in rank: stopping,
  // then busy, then the permission.
  m.setStopping(true);
  m.setBusy(true);
  m.setPermitted(false);
  EXPECT_EQ(m.startUnavailableReason(), "La diffusion est en cours d’arrêt.");
  m.setStopping(false);
  EXPECT_EQ(m.startUnavailableReason(), "Une diffusion est déjà en cours.");
  m.setBusy(false);
  EXPECT_EQ(m.startUnavailableReason(), "Autorise l’enregistrement de l’écran pour continuer.");
  m.setPermitted(true);

  // An unknown identifier is accepted as the selection; it is the start that is refused, for want
  // of a listed TV.
  m.choose("absent");
  EXPECT_EQ(m.startUnavailableReason(), "Choisis une TV disponible sur le réseau.");
  // Nothing here mirrors to an AirPlay TV: said before any press.
  m.choose("airplay:chambre");
  EXPECT_EQ(m.startUnavailableReason(),
            "Ce système ne peut pas recopier l’écran sur une TV AirPlay. Une TV Cast, elle, fonctionne.");
  // Back to a usable TV, so that the reasons below come from the sources.
  m.choose("salon");

  m.refreshSources();  // the listing has not answered yet
  EXPECT_EQ(m.startUnavailableReason(), "Recherche des écrans et des fenêtres en cours…");
  // An answer with no display and no window ends the loading. The reason then depends on the mode.
  listing.answer({{}, {}});
  EXPECT_EQ(m.startUnavailableReason(), "Choisis un écran disponible à partager.");
  m.setMode(CastMode::window);
  EXPECT_EQ(m.startUnavailableReason(), "Ouvre une fenêtre, puis choisis-la pour la partager.");
  // This mode shares no listed source, so the reason is about what the computer can do and not
  // about the empty listing.
  m.setMode(CastMode::extended);
  EXPECT_EQ(m.startUnavailableReason(),
            "Le second écran n’est pas disponible sur cet ordinateur : son bureau ne sait pas créer d’écran virtuel "
            "(il faut X11, ou GNOME sous Wayland).");

  // One display and one window are enough: reading them also selects them, so both modes become
  // ready without a further choice.
  m.refreshSources();
  listing.answer({{{7, "uuid-7", {0, 0, 1920, 1080}}}, {window(9, "Terminal")}});
  m.setMode(CastMode::screen);
  EXPECT_EQ(m.startUnavailableReason(), std::nullopt);
  m.setMode(CastMode::window);
  EXPECT_EQ(m.startUnavailableReason(), std::nullopt);
}

TEST_F(CastModelTest, SettingsLockAndAirPlaySelection) {
  CastModel& m = create();
  struct Case {
    bool busy, streaming, stopping, locked;
  };
  // Settings are locked while a session is busy but not yet streaming, and again while it stops.
  // Busy and streaming together leave them open, so they can be changed during a running cast.
  for (const Case& c : std::vector<Case>{{false, false, false, false},
                                         {true, false, false, true},
                                         {true, true, false, false},
                                         {false, false, true, true}}) {
    m.setBusy(c.busy);
    m.setStreaming(c.streaming);
    m.setStopping(c.stopping);
    EXPECT_EQ(m.settingsLocked(), c.locked) << c.busy << c.streaming << c.stopping;
  }
  m.setBusy(false);
  m.setStreaming(false);
  m.setStopping(false);

  // With no Cast TV in the list, the AirPlay one is selected automatically.
  m.discovery().setDevices({airPlayTV("chambre")});
  queue.runUntilIdle();
  EXPECT_EQ(m.selectedDevice(), "airplay:chambre");
  EXPECT_TRUE(m.selectedIsAirPlay());
  // Gone from both lists: no longer known as AirPlay.
  m.discovery().setDevices({});
  // The model takes in a new list through the queue, so the selection is read after draining it.
  queue.runUntilIdle();
  EXPECT_FALSE(m.selectedIsAirPlay());
  // A running AirPlay session counts whatever is selected, and keeps its TV.
  m.setLiveIsAirPlay(true);
  m.setBusy(true);
  EXPECT_TRUE(m.selectedIsAirPlay());
  // The choice is ignored while the session runs: neither the selection nor the mark of a user's
  // choice changes.
  m.choose("salon");
  EXPECT_EQ(m.selectedDevice(), "airplay:chambre");
  EXPECT_FALSE(m.userChoseDevice());
}

TEST_F(CastModelTest, ChosenTVStaysWhileItReResolvesUnderANewAddress) {
  CastModel& m = create();
  m.discovery().start();
  announce("Atelier", "192.0.2.10");
  auto salon = announce("Salon", "192.0.2.11");
  // Atelier, announced first, is the automatic selection. Choosing Salon next makes it the user's
  // own choice, which has to survive the new address.
  queue.runUntilIdle();
  ASSERT_EQ(m.selectedDevice(), "Atelier");
  m.choose("Salon");

  std::vector<std::size_t> deliveries;
  // This observer is called by discovery directly, so it sees the short list with one TV that the
  // change of address goes through.
  m.discovery().observeDevices([&](const std::vector<CastDevice>& d) { deliveries.push_back(d.size()); });
  resolve(salon, "192.0.2.12");
  // Discovery went through a list without the TV before listing it again.
  ASSERT_EQ(deliveries.front(), 1u);
  // Up to here the model has not run its queued work. By the time it does, discovery lists both
  // TVs again.
  queue.runUntilIdle();
  EXPECT_EQ(m.selectedDevice(), "Salon");
  EXPECT_TRUE(m.userChoseDevice());
  EXPECT_EQ(m.publishedDevices().size(), 2u);
  // The entry was renewed, not just kept: it carries the new address.
  EXPECT_EQ(m.discovery().devices().back().host, "192.0.2.12");
}

// Calls the selection rule directly with plain lists. The steps build on one another: each starts
// from the selection that the previous one left.
TEST_F(CastModelTest, DefaultTVFollowsTheDeviceLists) {
  CastModel& m = create();
  struct Step {
    std::vector<CastDevice> devices;
    std::string chosen;  // chosen by the user before the list, when not empty
    std::string selected;
    bool userChose;
  };
  const CastDevice a = airPlayTV("A"), b = castTV("B"), c = castTV("C"), d = airPlayTV("D");
  // For example, B is selected when {a, d} arrives. B is missing and no Cast TV is listed, so the
  // first TV, A, is taken. When {d, a} follows, A is still listed and stays, although D now comes
  // first.
  const std::vector<Step> steps = {
      {{a}, "", "airplay:A", false},
      {{a, b}, "", "B", false},                  // a Cast TV replaces an automatic AirPlay choice
      {{}, "", "B", false},                      // an empty list changes nothing
      {{a, d}, "", "airplay:A", false},          // gone: the first TV
      {{d, a}, "", "airplay:A", false},          // only AirPlay TVs: the automatic choice stays
      {{c, b}, "", "C", false},                  // vanished: the first Cast TV
      {{b, c}, "", "C", false},                  // a listed Cast TV stays
      {{a, b}, "airplay:A", "airplay:A", true},  // the user's AirPlay choice stays
      {{c, b}, "", "airplay:A", true},           // … even while it is away: a start goes to it or nowhere
  };
  for (const Step& step : steps) {
    if (!step.chosen.empty()) m.choose(step.chosen);
    m.selectDefaultDevice(step.devices);
    EXPECT_EQ(m.selectedDevice(), step.selected) << step.selected;
    EXPECT_EQ(m.userChoseDevice(), step.userChose) << step.selected;
  }
  // The setters are held as member pointers so that both session states go through the same check.
  for (auto flag : {&CastModel::setBusy, &CastModel::setStopping}) {
    (m.*flag)(true);
    m.selectDefaultDevice({b});
    EXPECT_EQ(m.selectedDevice(), "airplay:A");
    (m.*flag)(false);
  }
}

// Someone announces their own device under the name of a TV the user cast
// to, and says goodbye for the real one: no start slips to that device
// unless the user picks it, and the window says the TV is away.
TEST_F(CastModelTest, ADeviceShowingAKnownTVsNameNeverTakesItsPlace) {
  auto tv = [](const std::string& id, const std::string& name) {
    return CastDevice{id, name, "192.0.2.1", 8009, "Chromecast", CastDevice::Kind::cast};
  };
  // The other device has its own identifier, but its name differs from "Salon" by a no-break space
  // and a space at the end, which nobody would notice on screen. Comparing the raw strings would
  // miss it.
  const CastDevice salon = tv("Chromecast-salon", "Salon"), other = tv("Chromecast-autre", "Salon\u00a0 "),
                   chambre = tv("Chromecast-chambre", "Chambre");
  const std::string away =
      "La TV «\u00a0Salon\u00a0» n’est plus disponible sur le réseau. Allume-la ou choisis une autre TV.";
  const std::string chambreAway =
      "La TV «\u00a0Chambre\u00a0» n’est plus disponible sur le réseau. Allume-la ou choisis une autre TV.";
  const std::string none = "Choisis une TV disponible sur le réseau.";
  struct Step {
    std::vector<CastDevice> devices;
    std::string selected;
    // No value means that a start is possible.
    std::optional<std::string> reason;
  };
  struct Case {
    const char* name;
    // The choice is made once, after the first list has settled.
    bool chosen;  // the user chose the first TV listed
    std::vector<Step> steps;
  };
  // The cases part on {other, chambre}. A user's choice stays on the missing Salon and start is
  // refused, while an automatic one moves on to Chambre. In the last case the look-alike is the
  // sole device listed, and still nothing is selected.
  const std::vector<Case> cases = {
      {"chosen by the user",
       true,
       {{{salon}, salon.id, std::nullopt},
        {{other}, salon.id, away},
        {{}, salon.id, none},                // a new search
        {{other, chambre}, salon.id, away},  // chosen stays chosen
        {{other, salon}, salon.id, std::nullopt}}},
      {"chosen automatically",
       false,
       {{{salon}, salon.id, std::nullopt},
        {{other}, salon.id, away},
        {{other, chambre}, chambre.id, std::nullopt},  // another TV, never the look-alike
        {{other}, chambre.id, chambreAway},
        {{other, salon}, salon.id, std::nullopt}}},
      {"nothing chosen yet", false, {{{other}, "", none}, {{other, salon}, salon.id, std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store per case, so the names and identities recorded in one do not carry over to the next.
    base::MemoryDefaults store;
    model = makeModel(store);
    CastModel& m = *model;
    // A display is listed first, so that the TV is the one thing left that can prevent a start.
    m.refreshSources();
    listing.answer({{{7, "uuid-7", {0, 0, 1920, 1080}}}, {}});
    // Recorded before any list arrives: these entries tie the name "Salon" to the real TV's
    // identifier, which is what a look-alike is measured against.
    m.preferences().setDeviceIdentity("key-of-the-salon", salon.id);
    m.preferences().setKnownDeviceName("Salon", salon.id);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.devices.size());
      m.discovery().setDevices(step.devices);
      queue.runUntilIdle();
      // `step` refers into the vector, so comparing addresses picks out the first step even if
      // another had the same contents.
      if (c.chosen && &step == &c.steps.front()) m.choose(step.devices.front().id);
      EXPECT_EQ(m.selectedDevice(), step.selected);
      EXPECT_EQ(m.startUnavailableReason(), step.reason);
      if (step.reason) {
        // The start is attempted in spite of the reason shown, since the refusal must also hold in
        // the start itself and not just in the text.
        base::spawn(queue, m.startSelected());
        queue.runUntilIdle();
        EXPECT_FALSE(m.busy());
      }
    }
    // Picked by the user, the other device may take a start.
    m.discovery().setDevices({other});
    queue.runUntilIdle();
    // The name rule holds back automatic choices; an explicit one goes through.
    m.choose(other.id);
    EXPECT_EQ(m.startUnavailableReason(), std::nullopt);
    model.reset();  // before its store goes
  }
}

TEST_F(CastModelTest, ProfilesFollowTheSelectedTV) {
  CastModel& m = create();
  // Set while no TV is known, so these are the current settings that the first TV will receive.
  m.setQuality(quality("fullHD1080"));
  m.setPlacement(DisplayPosition::left);
  m.discovery().setDevices({castTV("salon"), castTV("chambre")});
  queue.runUntilIdle();
  // The first TV takes the current settings as its profile.
  ASSERT_EQ(m.selectedDevice(), "salon");
  const DeviceProfile salon = m.preferences().profiles().at("salon");
  EXPECT_EQ(salon.placement, DisplayPosition::left);
  EXPECT_EQ(salon.quality.rawValue, "fullHD1080");

  // A stored profile in window mode and 4K, for a TV without 4K.
  DeviceProfile chambre = salon;
  // A serial of its own shows, further down, that a later save keeps the one stored for chambre
  // and does not take over salon's.
  chambre.serial = salon.serial + 1;
  chambre.mode = CastMode::window;
  chambre.quality = quality("uhd2160");
  chambre.readability = DisplayReadability(150);
  chambre.screens = 2;
  chambre.mainDisplay = true;
  chambre.arrangement = TileArrangement{TileArrangement::Style::full, 1, {}};
  m.preferences().save(chambre, "chambre");

  m.choose("chambre");
  // Two values are adapted on loading: window mode becomes screen mode, and 4K becomes 1080p
  // because this TV does not offer it. The others are taken as stored, and the text size stays at
  // 150 even though the quality was lowered.
  EXPECT_EQ(m.mode(), CastMode::screen);
  EXPECT_EQ(m.quality().rawValue, "fullHD1080");
  EXPECT_EQ(m.readability().percent(), 150);
  EXPECT_EQ(m.screenCount(), 2);
  EXPECT_TRUE(m.useTVAsMain());
  EXPECT_EQ(m.tileArrangement(), chambre.arrangement);
  // Loading stores no profile.
  EXPECT_EQ(m.preferences().profiles().at("chambre"), chambre);

  // Each setting change saves the profile with its serial.
  m.setPlacement(DisplayPosition::below);
  EXPECT_EQ(m.preferences().profiles().at("chambre").placement, DisplayPosition::below);
  EXPECT_EQ(m.preferences().profiles().at("chambre").serial, chambre.serial);

  // Going back loads salon's own profile: nothing changed on chambre has leaked into it.
  m.choose("salon");
  EXPECT_EQ(m.placement(), DisplayPosition::left);
  EXPECT_EQ(m.screenCount(), 1);
}

// A quality lives in two places: the profile of the selected TV and a global setting that new
// models start from. 4K and the choices made on an AirPlay TV go to the profile alone.
TEST_F(CastModelTest, QualityCarriesTheTextSizeAndIsStoredForCastTVs) {
  CastModel& m = create(/*forceUltraHD=*/true);
  m.discovery().setDevices({castTV("salon"), airPlayTV("chambre")});
  queue.runUntilIdle();
  // Forcing offers 4K at 30 frames per second without a measurement.
  ASSERT_EQ(m.ultraHDFrameRate(), 30);
  m.setQuality(quality("fullHD1080"));

  m.setQuality(quality("uhd2160"));
  // Going above 1080p on one screen takes the text from 100 to 200. The global quality keeps its
  // last value below 4K, while the profile stores 4K itself.
  EXPECT_EQ(m.readability().percent(), 200);
  EXPECT_EQ(defaults.text("videoQuality"), "fullHD1080");
  EXPECT_EQ(m.preferences().profiles().at("salon").quality.rawValue, "uhd2160");
  EXPECT_EQ(m.preferences().profiles().at("salon").readability.percent(), 200);
  m.setQuality(quality("fullHD1080"));
  EXPECT_EQ(m.readability().percent(), 100);

  // With two screens the text size is no longer carried along, so it stays at 100.
  m.setScreenCount(2);
  m.setQuality(quality("uhd2160"));
  EXPECT_EQ(m.readability().percent(), 100);

  m.setQuality(quality("custom-1000x600"));
  EXPECT_EQ(defaults.text("videoQuality"), "custom-1000x600");

  // From here on the AirPlay TV is selected, so hd720 goes into its profile and the custom size
  // remains the global choice.
  m.choose("airplay:chambre");
  m.setQuality(quality("hd720"));
  EXPECT_EQ(defaults.text("videoQuality"), "custom-1000x600");
  EXPECT_EQ(m.preferences().profiles().at("airplay:chambre").quality.rawValue, "hd720");
}

TEST_F(CastModelTest, ObserversHearEachWriteBeforeItsHandler) {
  CastModel& m = create();
  m.discovery().setDevices({castTV("salon")});
  queue.runUntilIdle();
  // Pairs each property with the quality found in the saved profile at that moment, which shows
  // how far the save has got when the observer is called.
  std::vector<std::pair<CastModel::Property, std::string>> heard;
  m.observe([&](CastModel::Property p) {
    // What the observer sees is already stored; the handler has not saved it yet.
    heard.emplace_back(p, m.preferences().profiles().at("salon").quality.rawValue);
  });
  m.setQuality(quality("fullHD1080"));
  m.setQuality(quality("uhd2160"));
  using P = CastModel::Property;
  // At the first write the profile still holds 720p. At the second it holds 1080p, and it still
  // does when the text size follows the jump to 4K: that change is announced before the profile is
  // saved.
  EXPECT_EQ(heard, (std::vector<std::pair<P, std::string>>{
                       {P::quality, "hd720"}, {P::quality, "fullHD1080"}, {P::readability, "fullHD1080"}}));

  // An unchanged value is written, heard and handled all the same.
  heard.clear();
  // The profile is replaced without going through a setter. Finding 4K in it again after a write
  // of the same mode proves that the write saved the current settings as a whole.
  m.preferences().save(DeviceProfile(), "salon");
  m.setMode(CastMode::screen);
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_EQ(m.preferences().profiles().at("salon").quality.rawValue, "uhd2160");
}

// No TV is listed, so these settings are stored under keys of their own, outside any profile.
// Automatic reconnection and the AirPlay option also take effect at once, in the reconnection
// state and in discovery.
TEST_F(CastModelTest, GlobalSettingsAreStored) {
  CastModel& m = create();
  m.setPriority(CastPriority::sharp);
  m.setCursorPercent(250);
  m.setAudioOnTV(false);
  m.setAutoReconnect(false);
  m.setAirPlayBeta(true);
  EXPECT_EQ(defaults.text("priority"), "sharp");
  EXPECT_EQ(defaults.integer("cursorPercent"), 250);
  EXPECT_EQ(defaults.boolean("audioOnTV"), false);
  EXPECT_EQ(defaults.boolean("autoReconnect"), false);
  EXPECT_FALSE(m.reconnection().enabled);
  EXPECT_EQ(defaults.boolean("airPlayBeta"), true);
  EXPECT_TRUE(m.discovery().airPlayEnabled());
}

TEST_F(CastModelTest, ASecondModelOnTheFileReadsTheFirstOnesChoices) {
  testing::TempDir dir;
  {
    // The inner scope closes the first model, then its file, before the second opens: what the
    // second knows can come only from the disk.
    base::FileDefaults file(dir / "settings.json");
    auto first = makeModel(file);
    first->setQuality(quality("custom-1000x600"));
    first->setPriority(CastPriority::cinema);
    first->setCursorPercent(200);
    first->setAudioOnTV(false);
    // The writes above go to the global settings. Those made after the TV is selected, such as the
    // mode and the screen count, go to its profile.
    first->discovery().setDevices({castTV("salon")});
    queue.runUntilIdle();
    first->setMode(CastMode::extended);
    first->setScreenCount(4);
    first->setReadability(DisplayReadability(130));
  }
  base::FileDefaults file(dir / "settings.json");
  auto second = makeModel(file);
  EXPECT_EQ(second->quality().rawValue, "custom-1000x600");
  EXPECT_EQ(second->priority(), CastPriority::cinema);
  EXPECT_EQ(second->cursorPercent(), 200);
  EXPECT_FALSE(second->audioOnTV());
  EXPECT_EQ(second->mode(), CastMode::screen);  // no profile before a TV is chosen
  // Listing the same TV selects it, and its profile brings back what the global settings do not
  // hold.
  second->discovery().setDevices({castTV("salon")});
  queue.runUntilIdle();
  EXPECT_EQ(second->mode(), CastMode::extended);
  EXPECT_EQ(second->screenCount(), 4);
  EXPECT_EQ(second->readability().percent(), 130);
}

// The rate offered depends on what the TV accepts, known from its stored limits or its model, and
// on what the encoder was measured to do. Forcing bypasses that, but not a refusal by the TV.
TEST_F(CastModelTest, UltraHDOfferFollowsLimitsModelAndEncoder) {
  const ReceiverLimits ultraHD{3840, 2160, 60, 497664000, 20000000, 3840, 2160, false};
  ReceiverLimits refused = ultraHD;
  // A TV that refused 4K once outweighs both forcing and a fast encoder.
  refused.refusedUltraHD = true;
  struct Case {
    const char* name;
    bool force;
    std::optional<ReceiverLimits> limits;
    std::optional<std::string> model;
    std::int64_t encoder;  // 0: nothing measured
    std::optional<std::int64_t> rate;
  };
  // With limits of 30 frames per second, an encoder measured at 60 gives 30. A known model with an
  // encoder measured at 30 gives no 4K at all, and a fast encoder does not help a model that is
  // not known for 4K.
  const std::vector<Case> cases = {
      {"forced", true, std::nullopt, std::nullopt, 0, 30},
      {"forced but refused", true, refused, std::nullopt, 60, std::nullopt},
      {"unmeasured encoder", false, ultraHD, std::nullopt, 0, std::nullopt},
      {"4K limits, fast encoder", false, ultraHD, std::nullopt, 60, 60},
      {"known model, fast encoder", false, std::nullopt, "Chromecast Ultra", 60, 60},
      {"known model, slower encoder", false, std::nullopt, "Chromecast Ultra", 30, std::nullopt},
      {"4K at 30 only", false, ReceiverLimits{3840, 2160, 30, 248832000, 12000000, 3840, 2160, false}, std::nullopt,
       60, 30},
      {"unknown model", false, std::nullopt, "Chromecast", 60, std::nullopt},
  };
  for (const Case& c : cases) {
    base::MemoryDefaults store;
    if (c.encoder != 0) {
      // Filed under the simulated machine and system version, the same ones the model will ask
      // about.
      UltraHDEncoderProbe::store(UltraHDEncoderCapacity{c.encoder, 10, 12, 5, UltraHDEncoderProbe::machine(info),
                                                        UltraHDEncoderProbe::systemVersion(info)},
                                 store);
    }
    // A temporary preferences object writes the limits into the store under the identifier listed
    // below, before the model reads it.
    if (c.limits) CastPreferences(store).setReceiverLimits(*c.limits, "tv");
    auto m = makeModel(store, c.force);
    // No rate is offered before a TV is selected, not even when 4K is forced.
    EXPECT_EQ(m->ultraHDFrameRate(), std::nullopt) << c.name;
    m->discovery().setDevices({castTV("tv", c.model)});
    queue.runUntilIdle();
    EXPECT_EQ(m->ultraHDFrameRate(), c.rate) << c.name;
  }
}

TEST_F(CastModelTest, ReadingTheSources) {
  CastModel& m = create();
  std::vector<CastModel::Property> changes;
  m.observe([&](CastModel::Property p) { changes.push_back(p); });
  m.refreshSources();
  ASSERT_EQ(listing.asked(), 1);
  m.refreshSources();  // already reading
  EXPECT_EQ(listing.asked(), 1);
  EXPECT_TRUE(m.loading());

  ShareableContent content;
  content.displays = {{5, "uuid-5", {0, 0, 1920, 1080}}, {6, std::nullopt, {1920, 0, 1280, 720}}};
  // Three windows are dropped: 4 belongs to this process, 6 is 99.5 wide and 7 is 99 high. Window
  // 5, exactly 100 by 100, stays. Among the rest, 3 has no application, 2, 5 and 8 keep the order
  // of the listing, "terminal" sorts after "Terminal", and "É" sorts after the plain letters.
  content.windows = {
      window(1, "terminal"),
      window(2, "Terminal"),
      window(3, std::nullopt),
      window(4, "Orvanta", 400, 300, kOwnProcess),
      window(5, "Terminal", 100, 100),
      window(6, "Terminal", 99.5, 300),
      window(7, "Éditeur", 300, 99),
      window(8, "Terminal"),
      window(9, "Éditeur"),
  };
  listing.answer(content);
  std::vector<std::uint32_t> ids;
  for (const auto& w : m.windows()) ids.push_back(w.windowID);
  // No application first, then code-point order (capitals first), stable.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 2, 5, 8, 1, 9}));
  EXPECT_EQ(m.displays(), content.displays);
  // With nothing selected before, the first display and the first window after sorting are taken.
  EXPECT_EQ(m.selectedDisplay(), 5u);
  EXPECT_EQ(m.selectedWindow(), 3u);
  EXPECT_FALSE(m.loading());
  // The end of loading is announced last, so an observer that waits for it finds the lists and the
  // selections already in place.
  EXPECT_EQ(changes.back(), CastModel::Property::loading);

  // A listed selection stays even when it is not the first; a vanished one moves.
  m.setSelectedDisplay(6);
  m.setSelectedWindow(9);
  m.refreshSources();
  // Display 6 is still listed and stays selected. The one window left is too small to be listed,
  // so the window selection goes to 0, which stands for none.
  listing.answer({{content.displays[1]}, {window(1, "Terminal", 10, 10)}});
  EXPECT_EQ(m.selectedDisplay(), 6u);
  EXPECT_EQ(m.selectedWindow(), 0u);

  m.refreshSources();
  // A failed reading sets the error and ends the loading, but keeps the displays of the last good
  // one.
  listing.fail("le serveur X ne répond pas");
  EXPECT_EQ(m.error(), "Impossible de lire les écrans : le serveur X ne répond pas");
  EXPECT_EQ(m.displays().size(), 1u);
  EXPECT_FALSE(m.loading());

  // Refused capture: no listing asked, nothing else changes.
  access.setState(SimScreenAccess::State::denied);
  // The permission is checked before the listing, so a refusal leaves no request waiting.
  m.refreshSources();
  EXPECT_FALSE(m.permitted());
  EXPECT_EQ(listing.asked(), 0);
  // During a session not even the permission is read again.
  access.setState(SimScreenAccess::State::granted);
  // Access is granted again, yet the model goes on reporting a refusal: a refresh during a session
  // returns before it reads the permission.
  m.setBusy(true);
  m.refreshSources();
  EXPECT_FALSE(m.permitted());
  EXPECT_EQ(listing.asked(), 0);
}

// Two pieces of work outlive the model: the request held by the listing and the device list
// waiting in the queue. Both are let through after its destruction and must not reach it or its
// observer.
TEST_F(CastModelTest, AModelGoneBeforeItsAnswersIsLeftAlone) {
  create();
  model->refreshSources();
  model->discovery().setDevices({castTV("salon")});
  int observed = 0;
  // Registered after the refresh, so the start of the loading is not counted and the expected
  // number is zero.
  model->observe([&](CastModel::Property) { ++observed; });
  model.reset();
  listing.answer({{{1, std::nullopt, {0, 0, 10, 10}}}, {}});
  queue.runUntilIdle();
  EXPECT_EQ(observed, 0);
}

// A settings file can hold anything. Unreadable entries have to read as absent without taking the
// readable ones with them, and what is written back has to load again.
TEST_F(CastModelTest, HostileSettingsFileNeitherCrashesNorSpreads) {
  testing::TempDir dir;
  // Far more hidden tiles than any screen count: large enough that anything
  // quadratic in the list would never finish.
  constexpr int kHidden = 100000;
  std::string hidden;
  for (int i = 0; i < kHidden; ++i) hidden.append(i ? "," : "").append(std::to_string(i));
  std::string nested;
  for (int i = 0; i < 400; ++i) nested += "[";
  for (int i = 0; i < 400; ++i) nested += "]";
  // Valid fields shared by the profiles, so that the ones spelled out in each entry decide whether
  // it can be read.
  const std::string fixed = R"("quality": "hd720", "readability": 100, "placement": "left", "mainDisplay": false)";
  // The second and third profiles share the same mode and the same -3 screens. The second has the
  // serial 4294967296, one more than 32 bits can hold, and is dropped; the third has 6 and is
  // kept, in spite of a name that is not valid UTF-8. The deeply nested entry is an array, not a
  // profile.
  const std::string text =
      R"({"deviceProfiles": {"salon": {"mode": "Second écran", "serial": 5, "screens": 9223372036854775807, )" + fixed +
      R"(, "arrangement": {"style": "even", "main": -9223372036854775808, "hidden": [)" + hidden + R"(]}},
           "chambre": {"mode": "Écran", "serial": 4294967296, "screens": -3, )" + fixed + R"(},
           ")" + std::string("\xff\xfe/..") + R"(": {"mode": "Écran", "serial": 6, "screens": -3, )" + fixed + R"(},
           "bizarre": )" + nested + R"(},
        "receiverLimits": {"salon": {"maxWidth": 1e308, "maxFrameRate": -1}},
        "playoutFloors": {"salon": 18446744073709551615},
        "cursorPercent": 1e300, "videoQuality": ["hd720"], "priority": "sharp\u0000"})";
  {
    std::FILE* out = std::fopen((dir / "settings.json").c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  {
    base::FileDefaults file(dir / "settings.json");
    auto m = makeModel(file);
    EXPECT_EQ(m->quality().rawValue, "hd720");
    EXPECT_EQ(m->cursorPercent(), 150);
    EXPECT_EQ(m->priority(), CastPriority::reactive);
    // Salon and the profile with the unreadable name are left; the two others count as absent.
    EXPECT_EQ(m->preferences().profiles().size(), 2u);
    EXPECT_EQ(m->preferences().playoutFloor("salon"), std::nullopt);
    EXPECT_EQ(m->preferences().receiverLimits("salon"), std::nullopt);
    m->discovery().setDevices({castTV("salon"), castTV("chambre")});
    queue.runUntilIdle();
    EXPECT_EQ(m->mode(), CastMode::extended);
    // The largest 64-bit count is kept as it is, so code that calculates with the number of
    // screens cannot assume a small value.
    EXPECT_EQ(m->screenCount(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(m->tileArrangement().hidden.size(), static_cast<std::size_t>(kHidden));
    // The unreadable "chambre" reads as no profile: it gets one of the current settings.
    m->choose("chambre");
    // 5 is salon's serial. The new profile copies the current settings but must not share that
    // number.
    EXPECT_NE(m->preferences().profiles().at("chambre").serial, 5u);
  }
  // The next launch reads what the first one wrote back.
  base::FileDefaults file(dir / "settings.json");
  auto m = makeModel(file);
  EXPECT_EQ(m->preferences().profiles().size(), 3u);
  // The huge count came from salon's settings when chambre received its first profile, and it has
  // survived being written and read again.
  EXPECT_EQ(m->preferences().profiles().at("chambre").screens, std::numeric_limits<std::int64_t>::max());
  // Just the settings file is in the directory: saving has left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The text size follows the quality when a single screen crosses the line between 1080p and 4K, in
// either direction.
TEST(CastModelReadability, CarriedOnlyAcrossThe1080pLineForOneScreen) {
  struct Case {
    std::int64_t percent;
    std::string from, to;
    std::int64_t screens;
    std::int64_t expected;
  };
  // Crossing does not simply double or halve: 150 goes to 200 and not to 300, and 130 comes back
  // to 100 and not to 65. From 720p to 1080p the line is not crossed, so 150 stays.
  for (const Case& c : std::vector<Case>{{100, "fullHD1080", "uhd2160", 1, 200},
                                         {200, "uhd2160", "fullHD1080", 1, 100},
                                         {150, "hd720", "uhd2160", 1, 200},
                                         {130, "uhd2160", "hd720", 1, 100},
                                         {100, "fullHD1080", "uhd2160", 2, 100},
                                         {150, "hd720", "fullHD1080", 1, 150}}) {
    EXPECT_EQ(
        CastModel::readability(DisplayReadability(c.percent), quality(c.from), quality(c.to), c.screens).percent(),
        c.expected)
        << c.from << " → " << c.to;
  }
}

TEST(CastSourceIdentity, EqualByCaseAndFields) {
  using S = CastSourceIdentity;
  // The entries differ by kind or by one field. A screen and a window with the same number and no
  // second value must still be different sources, and so must a screen with and without its
  // identifier.
  const std::vector<S> distinct = {S{S::Screen{1, std::nullopt}}, S{S::Screen{1, "u"}}, S{S::Screen{2, "u"}},
                                   S{S::Window{1, std::nullopt}}, S{S::Window{1, 7}},    S{S::Extended{}}};
  // Each pair is compared in both orders, and the diagonal checks that an entry equals itself.
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    for (std::size_t j = 0; j < distinct.size(); ++j) EXPECT_EQ(distinct[i] == distinct[j], i == j) << i << j;
  }
  // The identifiers are separate strings with the same text, so equality has to look at their
  // contents.
  EXPECT_EQ((S{S::Screen{1, "u"}}), (S{S::Screen{1, std::string("u")}}));
}

}  // namespace
}  // namespace pelorin
