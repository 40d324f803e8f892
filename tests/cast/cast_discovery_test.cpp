/*
 * Runs CastDiscovery against a simulated DNS-SD network and checks which receivers it lists, in
 * what order, and what its status line says. The usual path is this: create() builds the
 * discovery, start() opens the browsers, a browser announces a service, and the answer to its
 * resolution adds, replaces or removes a device. Tests read the outcome from devices(), note() and
 * the id lists gathered in published. The browser helpers need a running search, and AirPlay has
 * to be switched on as well. Later tests cover the cap on places, the queue of waiting names, lab
 * entries, failed searches and teardown.
 */
#include "cast/cast_discovery.h"

#include <gtest/gtest.h>

#include "base/localized.h"
#include "base/virtual_main_queue.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "support/log_capture.h"

namespace pelorin {
namespace {

using dnssd::SimService;
using dnssd::SimServiceBrowser;
using dnssd::socketAddress;

const char* const kCast = "_googlecast._tcp.";
const char* const kAirPlay = "_airplay._tcp.";
const char* const kSearching = "Recherche sur le réseau local…";
const char* const kUnavailable = "Recherche indisponible. Vérifie l’accès au réseau local et que le service Avahi est lancé.";

Bytes txt(std::vector<std::string> entries) { return dnssd::txtRecordFromEntries(entries); }

std::vector<std::string> ids(const std::vector<CastDevice>& devices) {
  std::vector<std::string> result;
  for (const auto& device : devices) result.push_back(device.id);
  return result;
}

// Holds the simulated network, this computer's identity and the discovery under test. The
// discovery is declared after network, thisMac and thisMacReads, which it works with, so it is
// destroyed before them.
class CastDiscoveryTest : public ::testing::Test {
 protected:
  // The bundle argument replaces whatever the options carry, and its default is not the lab
  // identifier, so lab entries stay off unless a test asks for them. A second call in one test
  // builds the new discovery first, then destroys the old one; published and thisMacReads are not
  // reset.
  void create(Environment environment = {}, std::optional<std::string> bundle = "app.pelorin.mac",
              CastDiscoveryOptions options = {}) {
    options.bundleIdentifier = std::move(bundle);
    options.thisMac = [this] {
      ++thisMacReads;
      return thisMac;
    };
    discovery = std::make_unique<CastDiscovery>(std::move(environment), network.factory(), network.factory(),
                                                std::move(options));
    discovery->observeDevices([this](const std::vector<CastDevice>& devices) { published.push_back(ids(devices)); });
  }

  // Needs a Cast search, so call it only after start() and before stop() or a failed search.
  SimServiceBrowser& castBrowser() {
    auto* browser = network.browser(kCast);
    EXPECT_NE(browser, nullptr);
    return *browser;
  }
  SimServiceBrowser* airPlayBrowser() { return network.browser(kAirPlay); }

  // Announces and resolves a Cast receiver.
  std::shared_ptr<SimService> castTV(const std::string& name, const std::string& friendly,
                                     const std::string& host = "192.0.2.10", const std::string& ca = "4101") {
    // While the list is full, a new name that is not a known TV does not start resolving, so the
    // answer below lists nothing. The test of the capped list relies on this.
    auto service = castBrowser().announce(name);
    service->completeResolution({socketAddress(host)}, 8009, txt({"fn=" + friendly, "md=Chromecast", "ca=" + ca}));
    return service;
  }

  std::shared_ptr<SimService> airPlayTV(const std::string& name, const std::string& deviceID,
                                        const std::string& host = "192.0.2.20") {
    // The listed id is built from deviceID, not from the announced name, so two names with one
    // deviceID make one device.
    auto service = airPlayBrowser()->announce(name);
    service->completeResolution({socketAddress(host)}, 7000,
                                txt({"features=0x5A7FFFF7,0x1E", "model=AppleTV11,1", "deviceid=" + deviceID}));
    return service;
  }

  dnssd::SimDnsSd network;
  // The address must differ from the ones the helpers use by default, or their TVs would be
  // refused. The name matters for AirPlay only; Cast TVs called Bureau are listed.
  ThisMac thisMac{"Bureau", {"192.0.2.99"}};
  int thisMacReads = 0;
  std::unique_ptr<CastDiscovery> discovery;
  std::vector<std::vector<std::string>> published;
};

TEST_F(CastDiscoveryTest, AnnouncedReceiversAreResolvedAndListed) {
  create();
  EXPECT_EQ(discovery->note(), kSearching);
  EXPECT_TRUE(discovery->devices().empty());
  discovery->start();
  ASSERT_TRUE(castBrowser().searching());
  EXPECT_EQ(castBrowser().domain(), "local.");
  EXPECT_EQ(airPlayBrowser(), nullptr);  // AirPlay is off

  auto salon = castBrowser().announce("Chromecast-Salon");
  EXPECT_TRUE(salon->resolving());
  EXPECT_EQ(salon->resolveTimeout(), std::chrono::seconds(8));
  EXPECT_TRUE(discovery->devices().empty());
  salon->completeResolution({socketAddress("192.0.2.10")}, 8009, txt({"fn=Salon", "md=Chromecast Ultra", "ca=4101"}));
  ASSERT_EQ(discovery->devices().size(), 1u);
  EXPECT_EQ(discovery->devices()[0], (CastDevice{"Chromecast-Salon", "Salon", "192.0.2.10", 8009, "Chromecast Ultra",
                                                 CastDevice::Kind::cast, std::nullopt, std::nullopt}));
  EXPECT_EQ(discovery->note(), "1 appareil trouvé");

  // Every step of a resolution is published: removal, append, sort.
  published.clear();
  castTV("Chromecast-Bureau", "bureau");
  // The first list equals the old one because there was no earlier entry to remove. In the last
  // step "bureau" moves ahead of "Salon", as letter case is ignored.
  EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{"Chromecast-Salon"},
                                                              {"Chromecast-Salon", "Chromecast-Bureau"},
                                                              {"Chromecast-Bureau", "Chromecast-Salon"}}));
  castTV("Chromecast-Cuisine", "Cuisine");
  EXPECT_EQ(discovery->note(), "3 appareils trouvés");
  EXPECT_EQ(ids(discovery->devices()),
            (std::vector<std::string>{"Chromecast-Bureau", "Chromecast-Cuisine", "Chromecast-Salon"}));

  // Removals keep the order and the status line.
  castBrowser().withdraw(salon);
  EXPECT_TRUE(salon->stopped());
  // A new object under a listed name drops the old entry at once, before it has resolved. The
  // status line keeps the count of the last successful resolution, so it still says three with one
  // TV left.
  castBrowser().withdraw(castBrowser().announce("Chromecast-Bureau"));
  EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{"Chromecast-Cuisine"});
  EXPECT_EQ(discovery->note(), "3 appareils trouvés");
}

TEST_F(CastDiscoveryTest, ReResolutionReplacesTheRecord) {
  create();
  discovery->start();
  castTV("B", "Bureau");
  auto salon = castTV("A", "Atelier", "192.0.2.10");
  castTV("C", "Cuisine");
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{"A", "B", "C"}));

  // New address and new name: one entry, at its sorted place.
  published.clear();
  // The service answers again without a new announcement. A leaves the front, is appended, and
  // stays last because Salon sorts after Bureau and Cuisine; the third list therefore repeats the
  // second.
  salon->completeResolution({socketAddress("192.0.2.11")}, 8009, txt({"fn=Salon", "ca=4101"}));
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(discovery->devices()[2].host, "192.0.2.11");
  EXPECT_EQ(published, (std::vector<std::vector<std::string>>{{"B", "C"}, {"B", "C", "A"}, {"B", "C", "A"}}));

  // Its video output gone, it leaves the list; the status line stays.
  salon->completeResolution({socketAddress("192.0.2.11")}, 8009, txt({"fn=Salon", "ca=4100"}));
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(discovery->note(), "3 appareils trouvés");
}

TEST_F(CastDiscoveryTest, NewServiceObjectUnderAKnownName) {
  create();
  discovery->start();
  auto first = castTV("Salon", "Salon");
  castBrowser().announceAgain(first);  // the same object: nothing happens
  EXPECT_FALSE(first->stopped());
  EXPECT_EQ(discovery->devices().size(), 1u);

  // A different object under the same name replaces the first even before it resolves, so the TV
  // is missing until the new answer comes.
  auto second = castBrowser().announce("Salon");
  EXPECT_TRUE(first->stopped());
  EXPECT_TRUE(discovery->devices().empty());
  // The replaced object's late answer is ignored.
  first->resolve(std::chrono::seconds(1));
  // The first object was set resolving again by hand before this answer. Vieux must not appear:
  // only the object now held for the name may change the list.
  first->completeResolution({socketAddress("192.0.2.1")}, 8009, txt({"fn=Vieux"}));
  EXPECT_TRUE(discovery->devices().empty());
  second->completeResolution({socketAddress("192.0.2.2")}, 8009, txt({"fn=Salon"}));
  ASSERT_EQ(discovery->devices().size(), 1u);
  EXPECT_EQ(discovery->devices()[0].host, "192.0.2.2");
}

TEST_F(CastDiscoveryTest, AddressChoiceAndUnusableResolutions) {
  create();
  discovery->start();
  struct Case {
    std::vector<dnssd::SocketAddress> addresses;
    std::int64_t port;
    std::optional<std::string> host;  // nothing: no record
  };
  // IPv4 wins over a link-local address listed before it. A link-local address standing alone gets
  // its interface, here index 1, which Linux names lo. Three stray bytes are skipped in favour of
  // the next address, and 16 bytes of 0xFF have the size of an IPv4 socket address but no usable
  // family. Port 0, a negative port and an empty address list give no device.
  const Case cases[] = {
      {{socketAddress("fe80::1", 1), socketAddress("192.0.2.5")}, 8009, "192.0.2.5"},
      {{socketAddress("2001:db8::5")}, 8009, "2001:db8::5"},
      {{socketAddress("fe80::5", 1)}, 8009, "fe80::5%lo"},
      {{Bytes{1, 2, 3}, socketAddress("2001:db8::6")}, 8009, "2001:db8::6"},
      {{socketAddress("192.0.2.5")}, 0, std::nullopt},
      {{socketAddress("192.0.2.5")}, -1, std::nullopt},
      {{}, 8009, std::nullopt},
      {{Bytes(16, 0xFF)}, 8009, std::nullopt},
  };
  for (const auto& c : cases) {
    auto service = castBrowser().announce("TV");
    // With no TXT record there is no ca entry either, and a missing ca does not exclude.
    service->completeResolution(c.addresses, c.port, std::nullopt);
    if (c.host) {
      ASSERT_EQ(discovery->devices().size(), 1u);
      EXPECT_EQ(discovery->devices()[0].host, *c.host);
      EXPECT_EQ(discovery->devices()[0].name, "TV");  // no TXT: named by its id
    } else {
      EXPECT_TRUE(discovery->devices().empty()) << c.port;
    }
    castBrowser().withdraw(service);
  }
}

// A record pointing at this computer or at an address no TV has is ignored;
// another address of the same record may still do.
TEST_F(CastDiscoveryTest, AddressesNoTVHasAreIgnored) {
  struct Case {
    const char* address;
    bool listed;           // in the shipped program
    bool listedInTests;    // with castToThisComputer, for fake TVs on loopback
  };
  const Case cases[] = {
      {"127.0.0.1", false, true},   {"127.8.9.10", false, true},  {"::1", false, true},
      {"::ffff:127.0.0.1", false, true}, {"192.0.2.99", false, true},  // this computer's own
      {"0.0.0.0", false, false},    {"0.1.2.3", false, false},    {"::", false, false},
      {"224.0.0.251", false, false}, {"239.255.255.250", false, false}, {"ff02::fb", false, false},
      {"255.255.255.255", false, false}, {"240.0.0.1", false, false}, {"::ffff:224.0.0.1", false, false},
      {"192.0.2.10", true, true},   {"fe80::10", true, true},     {"2001:db8::10", true, true},
  };
  for (bool tests : {false, true}) {
    CastDiscoveryOptions options;
    options.castToThisComputer = tests;
    create({}, "app.pelorin.mac", options);
    discovery->start();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.address) + (tests ? " (tests)" : ""));
      auto alone = castBrowser().announce("TV");
      alone->completeResolution({socketAddress(c.address)}, 631, std::nullopt);
      EXPECT_EQ(discovery->devices().size(), (tests ? c.listedInTests : c.listed) ? 1u : 0u);
      castBrowser().withdraw(alone);
      // Beside a TV's own address, that one is taken.
      auto both = castBrowser().announce("TV");
      both->completeResolution({socketAddress(c.address), socketAddress("2001:db8::77")}, 8009, std::nullopt);
      ASSERT_EQ(discovery->devices().size(), 1u);
      // An accepted address comes first in the record and is kept; a refused one is passed over
      // without spoiling the record.
      EXPECT_EQ(discovery->devices()[0].host, (tests ? c.listedInTests : c.listed) ? c.address : "2001:db8::77");
      castBrowser().withdraw(both);
    }
  }
}

// Names reach the TV tile: no line breaks, controls or direction overrides.
TEST_F(CastDiscoveryTest, NamesAreShownWithoutControlsOrDirectionOverrides) {
  create();
  discovery->setAirPlayEnabled(true);
  discovery->start();
  struct Case {
    std::string announced;
    std::string shown;
  };
  // Line breaks and tabs turn into spaces, so words stay apart. Other controls and direction marks
  // vanish without a gap. Spaces at the ends and the no-break space are kept, but a name left with
  // spaces only counts as empty.
  const Case cases[] = {
      {"Salon\nTV", "Salon TV"},
      {"\u202Evnoo\u202C Salon", "vnoo Salon"},
      {"Sa\x01lon\x7F\u200F", "Salon"},
      {"\u2066Chambre\u2069\t1", "Chambre 1"},
      {" Bureau\r", " Bureau "},
      {"Salle à manger\u00a0nord", "Salle à manger\u00a0nord"},
      {"\n\u202E\t", "Chromecast-X"},  // nothing left: the instance name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    auto tv = castTV("Chromecast-X", c.announced);
    ASSERT_EQ(discovery->devices().size(), 1u);
    EXPECT_EQ(discovery->devices()[0].name, c.shown);
    castBrowser().withdraw(tv);
  }
  // Instance names too (AirPlay shows them), and one of controls alone is no TV.
  airPlayTV("Cuisine\u202E", "AA:BB:CC:DD:EE:03");
  EXPECT_EQ(discovery->devices().at(0).name, "Cuisine");
  EXPECT_FALSE(castBrowser().announce("\u202E\n")->resolving());
}

// A flood of announcements: at most one publication per 100 ms of the
// queue's clock, sorted once, and a list that stops growing at its cap.
TEST_F(CastDiscoveryTest, PublicationsAreSpacedAndTheListIsCapped) {
  // Time moves only through advance(), so the delay is measured exactly and without waiting.
  base::VirtualMainQueue queue;
  CastDiscoveryOptions options;
  options.queue = &queue;
  create({}, "app.pelorin.mac", options);
  discovery->start();

  castTV("TV 000", "TV 000");
  queue.runUntilIdle();
  EXPECT_EQ(published.size(), 1u);  // the first change goes out at once
  std::vector<std::shared_ptr<SimService>> tvs;
  for (int i = 1; i < 150; ++i) {
    char name[16];
    // Counts down from 149 to 1, so arrival order is the reverse of sorted order. Places go to TV
    // 000 and to TV 149 down to TV 051, 100 in all; the last 50 names wait.
    std::snprintf(name, sizeof name, "TV %03d", 150 - i);
    tvs.push_back(castTV(name, name));
    // Runs what is due now without moving the clock, so these arrivals fall within one interval.
    queue.runUntilIdle();
  }
  EXPECT_EQ(published.size(), 1u);
  queue.advance(std::chrono::milliseconds(99));
  EXPECT_EQ(published.size(), 1u);
  queue.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(published.size(), 2u);
  ASSERT_EQ(published.back().size(), CastDiscovery::kMaxServices);
  EXPECT_TRUE(std::is_sorted(published.back().begin(), published.back().end()));
  EXPECT_EQ(ids(discovery->devices()), published.back());
  queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(published.size(), 2u);  // nothing changed since
  // Past the cap, names wait for their turn without being resolved.
  EXPECT_FALSE(tvs.back()->resolving());
}

// While the list is full, names wait in the order they came; each name that
// leaves lets the next one be resolved and listed. A waiting name that leaves
// or is announced anew never takes more than its one turn.
TEST_F(CastDiscoveryTest, ANameWaitingWhileFullIsListedOnceRoomFrees) {
  create();
  discovery->setAirPlayEnabled(true);
  discovery->start();
  std::vector<std::shared_ptr<SimService>> listed;
  for (std::size_t i = 0; i < CastDiscovery::kMaxServices; ++i) {
    listed.push_back(castTV("TV " + std::to_string(1000 + i), "TV " + std::to_string(1000 + i)));
  }
  ASSERT_EQ(discovery->devices().size(), CastDiscovery::kMaxServices);

  // These arrive with all 100 places taken. The turns are Parti, AirPlay, Salon, Chambre: four
  // turns for five objects.
  auto gone = castBrowser().announce("Parti");
  auto airPlay = airPlayBrowser()->announce("AirPlay");
  auto renamed = castBrowser().announce("Salon");
  auto salon = castBrowser().announce("Salon");  // a new object under a waiting name keeps its turn
  auto chambre = castBrowser().announce("Chambre");
  for (const auto& waiting : {gone, airPlay, renamed, salon, chambre}) EXPECT_FALSE(waiting->resolving());
  castBrowser().withdraw(gone);
  discovery->setAirPlayEnabled(false);  // waiting AirPlay names go with AirPlay
  discovery->setAirPlayEnabled(true);

  // One place frees one turn. Parti was withdrawn and AirPlay was dropped by the switch, so the
  // turn goes to Salon, through its newer object, and Chambre keeps waiting.
  castBrowser().withdraw(listed[0]);
  EXPECT_FALSE(gone->resolving());
  EXPECT_FALSE(airPlay->resolving());
  EXPECT_FALSE(renamed->resolving());
  ASSERT_TRUE(salon->resolving());
  EXPECT_FALSE(chambre->resolving());
  salon->completeResolution({socketAddress("192.0.2.30")}, 8009, txt({"fn=Salon", "ca=4101"}));
  EXPECT_EQ(discovery->devices().size(), CastDiscovery::kMaxServices);
  EXPECT_EQ(discovery->devices().front().id, "Salon");
  EXPECT_EQ(discovery->note(), "100 appareils trouvés");

  castBrowser().withdraw(listed[1]);
  ASSERT_TRUE(chambre->resolving());
}

// Only names that can still become a listed TV count toward the cap: names
// that never resolve, speakers without video, records at refused addresses
// and computers' AirPlay receivers are let go, so a TV announced behind many
// of them is listed.
TEST_F(CastDiscoveryTest, NamesThatCannotBecomeATVDoNotHideOne) {
  using Outcome = std::function<void(SimService&)>;
  struct Case {
    const char* what;
    bool airPlay;
    Outcome outcome;
  };
  const Case cases[] = {
      {"never resolves", false, [](SimService& s) { s.failResolution(); }},
      {"audio-only speaker", false,
       [](SimService& s) { s.completeResolution({socketAddress("192.0.2.40")}, 8009, txt({"fn=Enceinte", "ca=4"})); }},
      {"refused address", false,
       [](SimService& s) { s.completeResolution({socketAddress("127.0.0.1")}, 8009, txt({"fn=Boucle", "ca=4101"})); }},
      {"no port", false, [](SimService& s) { s.completeResolution({socketAddress("192.0.2.41")}, 0, std::nullopt); }},
      {"a computer's AirPlay receiver", true,
       [](SimService& s) {
         // A MacBook model is refused since the environment does not ask for Macs. The service
         // name serves as device identifier, so that each receiver stays distinct.
         s.completeResolution({socketAddress("192.0.2.42")}, 7000,
                              txt({"features=0x5A7FFFF7,0x1E", "model=MacBookPro18,3", "deviceid=" + s.name()}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    create();
    discovery->setAirPlayEnabled(true);
    discovery->start();
    SimServiceBrowser& junkBrowser = c.airPlay ? *airPlayBrowser() : castBrowser();
    std::vector<std::shared_ptr<SimService>> junk;
    // 120 names: the first 100 take the places and 20 wait, which leaves the TV 121st.
    for (std::size_t i = 0; i < CastDiscovery::kMaxServices + 20; ++i) {
      junk.push_back(junkBrowser.announce("Bruit " + std::to_string(i)));
    }
    auto tv = castBrowser().announce("TV Salon");
    EXPECT_FALSE(tv->resolving());  // the list is full of names still resolving

    // Every name's answer, in the order their turns come.
    for (bool any = true; any;) {
      // Each answer frees a place and may start a waiting name. The junk is in announcement order,
      // so one pass can reach names that were still waiting when it began; passes repeat until one
      // finds nothing resolving.
      any = false;
      for (const auto& name : junk) {
        if (!name->resolving()) continue;
        c.outcome(*name);
        any = true;
      }
    }
    for (const auto& name : junk) EXPECT_TRUE(name->stopped() || !name->resolving());
    ASSERT_TRUE(tv->resolving());
    tv->completeResolution({socketAddress("192.0.2.10")}, 8009, txt({"fn=Salon", "ca=4101"}));
    EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{"TV Salon"});

    // The junk announced again meets an empty count and is let go again.
    for (const auto& name : junk) junkBrowser.announceAgain(name);
    for (const auto& name : junk) {
      if (name->resolving()) c.outcome(*name);
    }
    // The 120 names hold no place now and only TV Salon does, so a new TV is resolved at once.
    auto kitchen = castBrowser().announce("TV Cuisine");
    EXPECT_TRUE(kitchen->resolving());
  }
}

// A name whose answer was of no use stays watched, without a place: its
// records coming later list it, at once while there is room, else in its
// turn. A TV the user knows is resolved first and listed whatever fills the
// list.
TEST_F(CastDiscoveryTest, WatchedNamesComeBackAndKnownTVsGoFirst) {
  create();
  // The predicate gets the instance name. It is set before start(), so it applies from the first
  // announcement.
  discovery->setKnownTVs([](const std::string& name) { return name == "Salon"; });
  discovery->start();
  auto silent = castBrowser().announce("Muet");
  auto spoofed = castBrowser().announce("Boucle");
  silent->failResolution();
  spoofed->completeResolution({socketAddress("127.0.0.1")}, 8009, txt({"fn=Boucle", "ca=4101"}));
  EXPECT_TRUE(silent->watching());
  EXPECT_TRUE(spoofed->watching());
  EXPECT_EQ(discovery->watching(), 2u);
  EXPECT_EQ(discovery->placesTaken(), 0u);

  silent->completeResolution({socketAddress("192.0.2.30")}, 8009, txt({"fn=Muet", "ca=4101"}));
  EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{"Muet"});
  std::vector<std::shared_ptr<SimService>> tvs;
  // Starts at 1 because Muet already holds a place; 99 more make 100.
  for (std::size_t i = 1; i < CastDiscovery::kMaxServices; ++i) {
    tvs.push_back(castTV("TV " + std::to_string(1000 + i), "TV " + std::to_string(1000 + i)));
  }
  ASSERT_EQ(discovery->placesTaken(), CastDiscovery::kMaxServices);

  // No room: it waits for its turn.
  spoofed->completeResolution({socketAddress("192.0.2.31")}, 8009, txt({"fn=Boucle", "ca=4101"}));
  EXPECT_EQ(discovery->devices().size(), CastDiscovery::kMaxServices);
  // Boucle now has a usable address but only enters the queue; the list is not extended for it.
  EXPECT_EQ(discovery->waiting(), 1u);
  auto salon = castBrowser().announce("Salon");
  ASSERT_TRUE(salon->resolving());
  EXPECT_EQ(salon->turn(), dnssd::Service::Turn::first);
  salon->completeResolution({socketAddress("192.0.2.10")}, 8009, txt({"fn=Salon", "ca=4101"}));
  // Known TVs are listed outside the cap: 101 devices, 100 places taken.
  EXPECT_EQ(discovery->devices().size(), CastDiscovery::kMaxServices + 1);
  EXPECT_EQ(discovery->placesTaken(), CastDiscovery::kMaxServices);

  castBrowser().withdraw(tvs.front());
  // The freed place gives Boucle a new resolution, and its answer is delivered once more before it
  // is listed.
  ASSERT_TRUE(spoofed->resolving());
  spoofed->completeResolution({socketAddress("192.0.2.31")}, 8009, txt({"fn=Boucle", "ca=4101"}));
  EXPECT_EQ(discovery->devices().size(), CastDiscovery::kMaxServices + 1);
  EXPECT_EQ(discovery->watching(), 0u);
}

// The names waiting for a turn are bounded: past the bound they are ignored,
// with a log line, and counted once the waiting ones are done.
TEST_F(CastDiscoveryTest, WaitingNamesAreBounded) {
  create();
  testing::LogCapture log;
  discovery->start();
  std::vector<std::shared_ptr<SimService>> names;
  // 100 places and 16384 turns make 16484, so N16483 is the last name kept, and N16484 is the
  // first one ignored and the one named in the log.
  const std::size_t kept = CastDiscovery::kMaxServices + CastDiscovery::kMaxWaiting;
  for (std::size_t i = 0; i < kept + 2; ++i) {
    names.push_back(castBrowser().announce(std::string("N").append(std::to_string(i))));
  }
  EXPECT_TRUE(log.contains("16384 appareils annoncés attendent déjà : « N" + std::to_string(kept) +
                           " » et les suivants sont ignorés"))
      << ::testing::PrintToString(log.lines());
  for (std::size_t i = 0; i < kept; ++i) {
    // N0 to N99 resolve from the start. After that each failure starts the next name in line, N100
    // after N0 and so on, so the assert stops at the first name that missed its turn.
    ASSERT_TRUE(names[i]->resolving()) << i;
    names[i]->failResolution();
  }
  // The two names past the bound were given no turn, so an empty queue does not bring them back.
  // The log gives their number once it has drained.
  EXPECT_FALSE(names[kept]->resolving());
  EXPECT_FALSE(names[kept + 1]->resolving());
  EXPECT_TRUE(log.contains("2 appareil(s) annoncé(s) ignoré(s) tant que la liste d’attente était pleine"))
      << ::testing::PrintToString(log.lines());
}

TEST_F(CastDiscoveryTest, HostileInstanceNamesAreIgnored) {
  create();
  discovery->start();
  // A DNS label holds at most 63 bytes and an instance name must be UTF-8. The three names are one
  // byte too long, undecodable and empty; the call after the loop shows that 63 bytes are still
  // accepted.
  for (std::string name : {std::string(64, 'x'), std::string("\xFF\xFE"), std::string()}) {
    auto service = castBrowser().announce(name);
    EXPECT_FALSE(service->resolving());
  }
  castTV(std::string(63, 'x'), "Long");
  EXPECT_EQ(discovery->devices().size(), 1u);
}

TEST_F(CastDiscoveryTest, AirPlaySwitchedOnAndOff) {
  create();
  discovery->setAirPlayEnabled(true);
  EXPECT_EQ(airPlayBrowser(), nullptr);  // begins with the next start
  discovery->start();
  ASSERT_NE(airPlayBrowser(), nullptr);
  castTV("Z", "Zoo");
  airPlayTV("Chambre", "AA:BB:CC:DD:EE:01");
  airPlayTV("Atelier", "AA:BB:CC:DD:EE:02");
  // Cast devices come before AirPlay ones, so Zoo leads although Atelier would sort first. Among
  // the AirPlay TVs the name decides, not the identifier: 02 is Atelier, 01 is Chambre.
  EXPECT_EQ(ids(discovery->devices()),
            (std::vector<std::string>{"Z", "airplay:AA:BB:CC:DD:EE:02", "airplay:AA:BB:CC:DD:EE:01"}));
  EXPECT_EQ(discovery->devices()[1].airPlayFamily, "AppleTV");
  EXPECT_EQ(thisMacReads, 3);  // once per resolution, Cast ones included

  // Switching off takes effect during a search: the browser goes and its TVs leave the list, while
  // the Cast search goes on.
  discovery->setAirPlayEnabled(false);
  EXPECT_EQ(airPlayBrowser(), nullptr);
  EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{"Z"});
  discovery->setAirPlayEnabled(true);
  // Unlike before the first start(), switching on opens the browser at once here, because the
  // discovery is running.
  ASSERT_NE(airPlayBrowser(), nullptr);
  airPlayTV("Chambre", "AA:BB:CC:DD:EE:01");
  EXPECT_EQ(discovery->devices().size(), 2u);
  EXPECT_EQ(discovery->note(), "2 appareils trouvés");
}

TEST_F(CastDiscoveryTest, OneAirPlayTVUnderTwoNames) {
  create();
  discovery->setAirPlayEnabled(true);
  discovery->start();
  auto first = airPlayTV("Salon", "AA:BB:CC:DD:EE:FF");
  auto second = airPlayTV("Salon (2)", "AA:BB:CC:DD:EE:FF", "192.0.2.21");
  ASSERT_EQ(discovery->devices().size(), 1u);
  EXPECT_EQ(discovery->devices()[0].name, "Salon (2)");
  airPlayBrowser()->withdraw(first);
  // The entry now belongs to the second name, so withdrawing the first leaves it alone.
  EXPECT_EQ(discovery->devices().size(), 1u);
  // A re-resolution under a new address keeps the one entry.
  second->completeResolution({socketAddress("192.0.2.30")}, 7000, txt({"deviceid=AA:BB:CC:DD:EE:FF"}));
  ASSERT_EQ(discovery->devices().size(), 1u);
  EXPECT_EQ(discovery->devices()[0].host, "192.0.2.30");
  airPlayBrowser()->withdraw(second);
  EXPECT_TRUE(discovery->devices().empty());
}

TEST_F(CastDiscoveryTest, ThisComputerIsNeverListed) {
  create();
  discovery->setAirPlayEnabled(true);
  discovery->start();
  castTV("Cast", "Cast");
  published.clear();
  // Refused by its name, whatever the letter case; the next one is refused by its address, which
  // thisMac lists.
  auto own = airPlayTV("BUREAU", "11:22:33:44:55:66");
  auto ownAddress = airPlayTV("Autre", "11:22:33:44:55:67", "192.0.2.99");
  EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{"Cast"});
  // The snapshot is taken after both answers, so it tests the withdrawals alone: removing names
  // that had no device publishes nothing.
  const auto before = published;
  airPlayBrowser()->withdraw(own);
  airPlayBrowser()->withdraw(ownAddress);
  EXPECT_EQ(published, before);  // nothing stood for them
}

TEST_F(CastDiscoveryTest, LabEntries) {
  // The blanks and the line break around the address are trimmed. Neither variable has any effect
  // without the lab bundle identifier.
  create({{"PELORIN_LAB_CAST_IP", " 192.168.1.20\n"}, {"ORVANTA_AIRPLAY_FAKE", "1"}}, "app.pelorin.mac.lab");
  const auto lab = discovery->labTarget();
  ASSERT_TRUE(lab);
  EXPECT_EQ(*lab, (CastDevice{"lab-ipv4:192.168.1.20:8009", "Chromecast (test VPN)", "192.168.1.20", 8009,
                              std::nullopt, CastDevice::Kind::cast, std::nullopt, std::nullopt}));
  EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{lab->id});  // before any search
  discovery->setAirPlayEnabled(true);
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{lab->id, "airplay:fake-dev"}));
  EXPECT_EQ(discovery->devices()[1].name, "Fausse TV AirPlay (dev)");
  EXPECT_EQ(discovery->devices()[1].airPlay, AirPlayReceiver{});

  discovery->start();
  EXPECT_EQ(discovery->note(), "Adresse de test disponible · recherche locale…");
  castTV("Salon", "Salon");
  // The lab address stays on top, then come the Cast TVs found, then AirPlay. Both test entries
  // are counted in the note, which says 3 for one TV found.
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{lab->id, "Salon", "airplay:fake-dev"}));
  EXPECT_EQ(discovery->note(), "3 appareils trouvés");

  // A failed Cast search leaves the test entries only.
  castBrowser().failSearch();
  EXPECT_FALSE(discovery->running());
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{lab->id, "airplay:fake-dev"}));
  EXPECT_EQ(discovery->note(), "Recherche locale indisponible · adresse de test disponible.");

  discovery->setAirPlayEnabled(false);
  EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{lab->id});
}

TEST_F(CastDiscoveryTest, LabAddressRules) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {{"192.168.1.20", true},    {"\t10.0.0.1 \r\n", true}, {"223.255.255.255", true},
                        {"192.168.001.20", false}, {"10.0.0", false},         {"10.0.0.256", false},
                        {"127.0.0.1", false},      {"0.1.2.3", false},        {"224.0.0.1", false},
                        {"10.0.0.1.", false},      {"10..0.1", false},        {"+10.0.0.1", false},
                        {"10.0. 0.1", false},      {"", false},               {"10.0.0.1\u00a0x", false}};
  for (const auto& c : cases) {
    auto lab = CastLabTarget::device({{"PELORIN_LAB_CAST_IP", c.value}}, "app.pelorin.mac.lab");
    EXPECT_EQ(lab.has_value(), c.accepted) << c.value;
  }
  EXPECT_FALSE(CastLabTarget::device({}, "app.pelorin.mac.lab"));
  // Only the lab build casts to an address from the environment.
  for (const std::optional<std::string>& bundle : {std::optional<std::string>("app.pelorin.mac"),
                                                  std::optional<std::string>()}) {
    EXPECT_FALSE(CastLabTarget::device({{"PELORIN_LAB_CAST_IP", "192.168.1.20"}}, bundle));
  }
  EXPECT_FALSE(CastLabTarget::fakeAirPlay({{"ORVANTA_AIRPLAY_FAKE", "1"}}, "app.pelorin.mac"));
  EXPECT_FALSE(CastLabTarget::fakeAirPlay({{"ORVANTA_AIRPLAY_FAKE", "1"}}, std::nullopt));
  EXPECT_FALSE(CastLabTarget::fakeAirPlay({{"ORVANTA_AIRPLAY_FAKE", "yes"}}, "app.pelorin.mac.lab"));
  EXPECT_TRUE(CastLabTarget::fakeAirPlay({{"ORVANTA_AIRPLAY_FAKE", "1"}}, "app.pelorin.mac.lab"));
}

TEST_F(CastDiscoveryTest, CastSearchFailureWithoutLabReceiver) {
  create();
  discovery->setAirPlayEnabled(true);
  discovery->start();
  castTV("Salon", "Salon");
  airPlayTV("Chambre", "AA");
  EXPECT_FALSE(discovery->searchFailed());
  // A failed Cast search ends the AirPlay search too and removes the TVs of both kinds.
  castBrowser().failSearch();
  EXPECT_TRUE(discovery->devices().empty());
  EXPECT_EQ(discovery->note(), kUnavailable);
  EXPECT_TRUE(discovery->searchFailed());
  EXPECT_EQ(airPlayBrowser(), nullptr);
  // The rest goes on: a new start searches again.
  discovery->start();
  EXPECT_FALSE(discovery->searchFailed());
  EXPECT_EQ(discovery->note(), kSearching);
  castTV("Salon", "Salon");
  EXPECT_EQ(discovery->note(), "1 appareil trouvé");
}

TEST_F(CastDiscoveryTest, AirPlaySearchFailure) {
  create({{"ORVANTA_AIRPLAY_FAKE", "1"}}, "app.pelorin.mac.lab");
  discovery->setAirPlayEnabled(true);
  discovery->start();
  castTV("Salon", "Salon");
  auto chambre = airPlayTV("Chambre", "AA");
  airPlayBrowser()->failSearch();
  EXPECT_FALSE(discovery->searchFailed()) << "the Cast search still runs";
  EXPECT_EQ(airPlayBrowser(), nullptr);
  EXPECT_TRUE(chambre->stopped());
  // Only the AirPlay TV found by the search goes; the Cast TV and the fake one do not depend on
  // that browser. The note still holds the earlier count of Salon, Chambre and the fake TV.
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{"Salon", "airplay:fake-dev"}));
  EXPECT_EQ(discovery->note(), "3 appareils trouvés");  // unchanged
  EXPECT_TRUE(discovery->airPlayEnabled());
  // A late resolution of the stopped AirPlay service changes nothing.
  chambre->resolve(std::chrono::seconds(8));
  chambre->completeResolution({socketAddress("192.0.2.20")}, 7000, std::nullopt);
  EXPECT_EQ(discovery->devices().size(), 2u);
  // Resumes at the next restart.
  discovery->stop();
  discovery->start();
  ASSERT_NE(airPlayBrowser(), nullptr);
}

TEST_F(CastDiscoveryTest, RestartKeepsTheList) {
  create();
  discovery->start();
  auto salon = castTV("Salon", "Salon");
  // stop() ends the work on each service but leaves the list and the note as they are.
  discovery->stop();
  EXPECT_TRUE(salon->stopped());
  EXPECT_FALSE(discovery->running());
  EXPECT_EQ(discovery->note(), "1 appareil trouvé");
  discovery->start();
  EXPECT_EQ(ids(discovery->devices()), std::vector<std::string>{"Salon"});
  EXPECT_EQ(discovery->note(), kSearching);
  // The model may empty the list around a restart.
  published.clear();
  discovery->setDevices({});
  EXPECT_EQ(published, std::vector<std::vector<std::string>>{{}});
}

TEST_F(CastDiscoveryTest, OrderIgnoresLetterCaseAndKeepsTies) {
  create();
  discovery->setAirPlayEnabled(true);
  discovery->start();
  airPlayTV("alpha", "AP");
  castTV("3", "salon");
  castTV("1", "Bureau");
  castTV("2", "Salon");
  castTV("4", "atelier");
  // Sorted by name without letter case: atelier, Bureau, then salon and Salon, which tie and keep
  // the order they arrived in, 3 before 2. A plain byte comparison would put Bureau and Salon
  // ahead of atelier. alpha comes last because it is an AirPlay TV.
  EXPECT_EQ(ids(discovery->devices()), (std::vector<std::string>{"4", "1", "3", "2", "airplay:AP"}));
}

TEST_F(CastDiscoveryTest, CountPassesThroughLocalisation) {
  // The table is looked up by the French text, and the plural key has a placeholder for the
  // number. The singular is a key of its own, not the plural with 1 filled in.
  setStringsTableForTesting({{"%@ appareils trouvés", "%@ TVs found"}, {"1 appareil trouvé", "1 TV found"}});
  create();
  discovery->start();
  castTV("1", "Un");
  EXPECT_EQ(discovery->note(), "1 TV found");
  castTV("2", "Deux");
  EXPECT_EQ(discovery->note(), "2 TVs found");
  // The table outlives this test, so it is emptied here, or later tests would read English notes.
  setStringsTableForTesting({});
}

TEST_F(CastDiscoveryTest, TeardownStopsEverything) {
  create();
  discovery->setAirPlayEnabled(true);
  discovery->start();
  auto cast = castBrowser().announce("Salon");
  auto airPlay = airPlayBrowser()->announce("Chambre");
  discovery.reset();
  EXPECT_TRUE(cast->stopped());
  EXPECT_TRUE(airPlay->stopped());
  // The test's own pointer keeps the service alive past the discovery. With its delegate cleared,
  // the service cannot call into the destroyed object.
  EXPECT_EQ(cast->delegate(), nullptr);
  EXPECT_TRUE(network.browsers().empty());
}

}  // namespace
}  // namespace pelorin
