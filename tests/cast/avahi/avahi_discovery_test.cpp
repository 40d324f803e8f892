// Discovery against a real avahi-daemon of the test's own.
#include <gtest/gtest.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/poll_main_queue.h"
#include "base/virtual_main_queue.h"
#include "platform/dnssd/avahi/main_queue_avahi_poll.h"
#include "cast/cast_discovery.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"
#include "support/avahi_daemon.h"
#include "support/avahi_records.h"
#include "support/tree_paths.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using testing::AvahiDaemon;
using testing::AvahiRecords;

const char* const kUnavailable = "Recherche indisponible. Vérifie l’accès au réseau local et que le service Avahi est lancé.";

const CastDevice* find(const CastDiscovery& discovery, const std::string& id) {
  for (const auto& device : discovery.devices()) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

class AvahiDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string whyNot;
    daemon = AvahiDaemon::start(whyNot);
    if (!daemon) GTEST_SKIP() << whyNot;
  }

  std::unique_ptr<CastDiscovery> makeDiscovery(Environment environment = {},
                                               std::optional<std::string> bundle = "app.pelorin.mac") {
    CastDiscoveryOptions options;
    options.bundleIdentifier = std::move(bundle);
    // The daemon's namespace has only loopback, like this computer: name
    // this computer so that nothing announced here is taken for it.
    options.thisMac = [] { return ThisMac{"Ordinateur de test", {"192.0.2.250"}}; };
    // Its records point at loopback.
    options.castToThisComputer = true;
    auto discovery = std::make_unique<CastDiscovery>(std::move(environment), dnssd::avahiBrowserFactory(queue),
                                                     dnssd::avahiBrowserFactory(queue), std::move(options));
    return discovery;
  }

  bool runUntil(const std::function<bool()>& done) { return queue.runUntil(done, 15s); }

  base::PollMainQueue queue;
  std::unique_ptr<AvahiDaemon> daemon;
};

TEST_F(AvahiDiscoveryTest, ListsUpdatesAndRemovesReceivers) {
  auto discovery = makeDiscovery();
  discovery->setAirPlayEnabled(true);
  discovery->start();

  auto salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8009,
                                      {"fn=TV du salon", "md=Chromecast Ultra", "ca=4101", "id=1234"});
  auto address = daemon->publishAddress("tv-chambre.local", "192.0.2.10");
  auto chambre = daemon->publishService(
      "Chambre", "_airplay._tcp", 7000,
      {"features=0x5A7FFFF7,0x1E", "model=AppleTV11,1", "deviceid=AA:BB:CC:DD:EE:FF", "manufacturer=Apple Inc."},
      "tv-chambre.local");
  auto hidden = daemon->publishService("Sans vidéo", "_googlecast._tcp", 8009, {"fn=Enceinte", "ca=4"});

  ASSERT_TRUE(runUntil([&] { return discovery->devices().size() == 2; })) << discovery->note();
  const CastDevice* cast = find(*discovery, "TV Salon");
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(*cast, (CastDevice{"TV Salon", "TV du salon", "127.0.0.1", 8009, "Chromecast Ultra", CastDevice::Kind::cast,
                               std::nullopt, std::nullopt}));
  const CastDevice* airPlay = find(*discovery, "airplay:AA:BB:CC:DD:EE:FF");
  ASSERT_NE(airPlay, nullptr);
  const AirPlayReceiver receiver{0x1E'5A7FFFF7ull, std::nullopt, "AppleTV11,1", "AA:BB:CC:DD:EE:FF"};
  EXPECT_EQ(*airPlay, (CastDevice{"airplay:AA:BB:CC:DD:EE:FF", "Chambre", "192.0.2.10", 7000, std::nullopt,
                                  CastDevice::Kind::airplay, receiver, "AppleTV"}));
  EXPECT_EQ(discovery->devices()[0].id, "TV Salon");  // Cast first
  EXPECT_EQ(discovery->note(), "2 appareils trouvés");

  // Announced again with a new name and port.
  salon.reset();
  salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8010, {"fn=TV du séjour", "ca=4101"});
  ASSERT_TRUE(runUntil([&] {
    auto* device = find(*discovery, "TV Salon");
    return device && device->port == 8010;
  }));
  EXPECT_EQ(find(*discovery, "TV Salon")->name, "TV du séjour");

  // The AirPlay TV moves to another address.
  address.reset();
  address = daemon->publishAddress("tv-chambre.local", "192.0.2.11");
  ASSERT_TRUE(runUntil([&] {
    auto* device = find(*discovery, "airplay:AA:BB:CC:DD:EE:FF");
    return device && device->host == "192.0.2.11";
  }));

  chambre.reset();
  ASSERT_TRUE(runUntil([&] { return !find(*discovery, "airplay:AA:BB:CC:DD:EE:FF"); }));
  salon.reset();
  ASSERT_TRUE(runUntil([&] { return discovery->devices().empty(); }));
  EXPECT_EQ(discovery->note(), "2 appareils trouvés");  // removals leave the status line
}

TEST_F(AvahiDiscoveryTest, DaemonGoingAwayEndsTheSearch) {
  auto discovery = makeDiscovery({{"PELORIN_LAB_CAST_IP", "192.0.2.40"}}, "app.pelorin.mac.lab");
  discovery->start();
  auto salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8009, {"fn=Salon"});
  ASSERT_TRUE(runUntil([&] { return discovery->devices().size() == 2; }));

  daemon->stopDaemon();
  ASSERT_TRUE(runUntil([&] { return !discovery->running(); }));
  EXPECT_EQ(discovery->note(), "Recherche locale indisponible · adresse de test disponible.");
  ASSERT_EQ(discovery->devices().size(), 1u);
  EXPECT_EQ(discovery->devices()[0].id, "lab-ipv4:192.0.2.40:8009");
}

// Many names announced through one client of the daemon, each in a group of
// its own (the daemon limits the records of one group).
class ManyAnnouncements {
 public:
  // `capabilities` is each name's "ca" value: 4101 a TV, 4 a speaker.
  ManyAnnouncements(base::MainQueue& queue, int count, const std::string& prefix = "TV ",
                    const std::string& capabilities = "4101")
      : poll_(queue) {
    int error = 0;
    client_ = avahi_client_new(poll_.api(), AvahiClientFlags(0), nullptr, nullptr, &error);
    if (!client_) return;
    for (int i = 0; i < count; ++i) {
      AvahiEntryGroup* group = avahi_entry_group_new(client_, &ManyAnnouncements::groupChanged, this);
      if (!group) return;
      const std::string name = prefix + std::to_string(1000 + i);
      const std::string friendly = "fn=" + name;
      const std::string ca = "ca=" + capabilities;
      if (avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                        name.c_str(), "_googlecast._tcp", nullptr, nullptr, 8009, friendly.c_str(),
                                        ca.c_str(), nullptr) != 0 ||
          avahi_entry_group_commit(group) != 0) {
        return;
      }
      ++published_;
    }
  }
  ~ManyAnnouncements() {
    if (client_) avahi_client_free(client_);
  }
  int published() const { return published_; }
  // Announced on the network (probing done).
  int established() const { return established_; }

 private:
  static void groupChanged(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) ++static_cast<ManyAnnouncements*>(userdata)->established_;
  }

  dnssd::MainQueueAvahiPoll poll_;
  AvahiClient* client_ = nullptr;
  int published_ = 0;
  int established_ = 0;
};

// A name whose first answer is of no use stays watched: once the daemon has
// its records, or new ones, it is listed without a new search. The daemon
// keeps the name's pointer all along, so no new announcement ever comes.
TEST_F(AvahiDiscoveryTest, ANameWhoseFirstAnswerFailsIsListedWhenItsRecordsCome) {
  struct Case {
    const char* what;
    bool loopbackAllowed;
    // Publishes the first, useless state of the records; then the TV's own.
    std::function<void(AvahiRecords&)> first, then;
    std::string host;
  };
  AvahiEntryGroup* spoofed = nullptr;
  const Case cases[] = {
      {"an answer spoofed at loopback before the TV's own", false,
       [&](AvahiRecords& records) {
         spoofed = records.address("salon-tv.local", "127.0.0.1");
         ASSERT_NE(spoofed, nullptr);
         ASSERT_NE(records.service("Salon", "salon-tv.local", 8009, {"fn=Salon"}), nullptr);
       },
       [&](AvahiRecords& records) {
         records.withdraw(spoofed);
         ASSERT_NE(records.address("salon-tv.local", "192.0.2.10"), nullptr);
       },
       "192.0.2.10"},
      {"records withheld past the time-out, then sent", true,
       [](AvahiRecords& records) { ASSERT_TRUE(records.pointers({"Chambre"})); },
       [](AvahiRecords& records) { ASSERT_NE(records.service("Chambre", "", 8009, {"fn=Chambre"}), nullptr); },
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AvahiRecords records(queue);
    ASSERT_TRUE(records.ready());
    CastDiscoveryOptions options;
    options.thisMac = [] { return ThisMac{"Ordinateur de test", {"192.0.2.250"}}; };
    options.castToThisComputer = c.loopbackAllowed;
    CastDiscovery discovery({}, dnssd::avahiBrowserFactory(queue), {}, std::move(options));
    c.first(records);
    discovery.start();
    // The first answer (or the daemon's time-out) came and gave nothing.
    ASSERT_TRUE(runUntil([&] { return discovery.watching() == 1; })) << discovery.devices().size();
    EXPECT_EQ(discovery.placesTaken(), 0u);
    EXPECT_TRUE(discovery.devices().empty());

    c.then(records);
    ASSERT_TRUE(runUntil([&] { return discovery.devices().size() == 1; }));
    EXPECT_EQ(discovery.devices()[0].host, c.host);
    EXPECT_EQ(discovery.watching(), 0u);
  }
}

// A TV the user knows is resolved and listed ahead of every other name,
// whatever fills the list: names that resolve to a TV nobody can reach,
// which take every place, or names that never resolve, each holding a turn
// of resolution until the daemon's time-out.
TEST_F(AvahiDiscoveryTest, AKnownTVIsListedAheadOfWhateverFillsTheList) {
  struct Case {
    const char* what;
    std::function<void(AvahiRecords&)> fill;
  };
  const Case cases[] = {
      {"names that resolve", [this](AvahiRecords& records) {
         for (int i = 0; i < int(CastDiscovery::kMaxServices) + 20; ++i) {
           ASSERT_NE(records.service("TV " + std::to_string(1000 + i), "", 8009, {"ca=4101"}), nullptr);
         }
       }},
      {"names that never resolve", [](AvahiRecords& records) {
         std::vector<std::string> names;
         for (int i = 0; i < 2000; ++i) names.push_back("Muet " + std::to_string(1000 + i));
         ASSERT_TRUE(records.pointers(names));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AvahiRecords records(queue);
    ASSERT_TRUE(records.ready());
    auto discovery = makeDiscovery();
    discovery->setKnownTVs([](const std::string& name) { return name == "Salon"; });
    discovery->start();
    c.fill(records);
    // Everything is announced before the TV's own probing is even done.
    ASSERT_TRUE(runUntil([&] { return records.established() == records.committed(); }));
    ASSERT_TRUE(runUntil([&] { return discovery->placesTaken() == CastDiscovery::kMaxServices; }));

    ASSERT_NE(records.service("Salon", "", 8009, {"fn=Salon"}), nullptr);
    ASSERT_TRUE(runUntil([&] { return find(*discovery, "Salon") != nullptr; })) << discovery->waiting();
    // Long before the others are done with.
    EXPECT_GT(discovery->waiting(), 0u);
    EXPECT_EQ(discovery->placesTaken(), CastDiscovery::kMaxServices);
  }
}

// A flood of names: the list stops at its cap and, with the clock held
// still, every resolution goes out in one publication at most 100 ms after
// the one before.
TEST_F(AvahiDiscoveryTest, AFloodOfNamesIsCappedAndPublishedInBatches) {
  base::VirtualMainQueue clock;
  CastDiscoveryOptions options;
  options.thisMac = [] { return ThisMac{"Ordinateur de test", {"192.0.2.250"}}; };
  options.castToThisComputer = true;
  options.queue = &clock;
  CastDiscovery discovery({}, dnssd::avahiBrowserFactory(clock), {}, std::move(options));
  std::vector<std::size_t> publications;
  discovery.observeDevices([&](const std::vector<CastDevice>& devices) { publications.push_back(devices.size()); });

  const int announced = int(CastDiscovery::kMaxServices) + 30;
  ManyAnnouncements flood(clock, announced);
  ASSERT_EQ(flood.published(), announced);
  discovery.start();
  ASSERT_TRUE(clock.runUntil([&] { return discovery.devices().size() == CastDiscovery::kMaxServices; }, 60s))
      << discovery.devices().size();
  EXPECT_LE(publications.size(), 1u);
  clock.advance(CastDiscovery::kPublishInterval);
  ASSERT_FALSE(publications.empty());
  EXPECT_LE(publications.size(), 2u);
  EXPECT_EQ(publications.back(), CastDiscovery::kMaxServices);
  const auto& devices = discovery.devices();
  EXPECT_TRUE(std::is_sorted(devices.begin(), devices.end(),
                             [](const CastDevice& a, const CastDevice& b) { return a.name < b.name; }));
}

// Speakers without video resolve to no TV and stop counting toward the cap:
// a TV announced behind more of them than the cap is listed.
TEST_F(AvahiDiscoveryTest, ATVAnnouncedAfterAFloodOfSpeakersIsListed) {
  auto discovery = makeDiscovery();
  discovery->start();
  ManyAnnouncements speakers(queue, int(CastDiscovery::kMaxServices) + 50, "Enceinte ", "4");
  ASSERT_EQ(speakers.published(), int(CastDiscovery::kMaxServices) + 50);
  // The speakers reach discovery well before the TV's own probing is done.
  ASSERT_TRUE(runUntil([&] { return speakers.established() == speakers.published(); }));
  auto salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8009, {"fn=Salon", "ca=4101"});
  ASSERT_TRUE(runUntil([&] { return find(*discovery, "TV Salon") != nullptr; })) << discovery->devices().size();
  EXPECT_EQ(discovery->devices().size(), 1u);
}

// The daemon stops answering: the main queue goes on serving its work, and
// once the daemon answers again the search runs as usual.
TEST_F(AvahiDiscoveryTest, AFrozenDaemonNeverHoldsUpTheMainQueue) {
  auto discovery = makeDiscovery();
  auto salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8009, {"fn=Salon", "ca=4101"});
  daemon->freeze();
  discovery->start();
  bool thawed = false;
  // Runs only if nothing above waits on the frozen daemon.
  queue.post([&] {
    daemon->thaw();
    thawed = true;
  });
  ASSERT_TRUE(runUntil([&] { return thawed; }));
  ASSERT_TRUE(runUntil([&] { return find(*discovery, "TV Salon") != nullptr || !discovery->running(); }));
  EXPECT_TRUE(discovery->running()) << discovery->note();
  EXPECT_NE(find(*discovery, "TV Salon"), nullptr);
}

// Quitting while the daemon is stopped: every call left on the Avahi thread
// (freeing the resolver, the browser, the client) would wait D-Bus's 25 s
// for an answer. The program must end while the daemon is still stopped,
// well before one such wait is over.
TEST_F(AvahiDiscoveryTest, QuittingNeverWaitsOnAFrozenDaemon) {
  constexpr int kShorterThanADbusTimeoutMs = 20'000;
  auto salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8009, {"fn=Salon", "ca=4101"});
  int input[2], output[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  const std::string program = testing::buildPath("tests/cast/avahi/avahi_quitting_program");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    execl(program.c_str(), program.c_str(), nullptr);
    _exit(127);
  }
  close(input[0]);
  close(output[1]);
  struct Child {
    pid_t pid;
    int status = -1;
    ~Child() {
      if (pid > 0) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    }
  } child{pid};

  // The TV is listed, so its resolver, the browser and the client are live.
  pollfd said{output[0], POLLIN, 0};
  ASSERT_EQ(poll(&said, 1, 120'000), 1);
  char line[16] = {};
  ASSERT_GT(read(output[0], line, sizeof line - 1), 0);
  ASSERT_EQ(std::string(line), "listed\n");

  daemon->freeze();
  close(input[1]);
  const int ended = int(syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(ended, 0);
  pollfd gone{ended, POLLIN, 0};
  const bool quitWhileStopped = poll(&gone, 1, kShorterThanADbusTimeoutMs) == 1;
  close(ended);
  close(output[0]);
  if (quitWhileStopped) {
    waitpid(pid, &child.status, 0);
    child.pid = -1;
  }
  daemon->thaw();
  ASSERT_TRUE(quitWhileStopped) << "the program still waited on the stopped daemon";
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
}

// A name announced without the records that resolve it (a pointer alone):
// once its time is up the browser says it did not resolve, so discovery can
// stop counting it.
TEST_F(AvahiDiscoveryTest, ANameThatNeverResolvesIsReported) {
  dnssd::MainQueueAvahiPoll poll(queue);
  int error = 0;
  AvahiClient* client = avahi_client_new(poll.api(), AvahiClientFlags(0), nullptr, nullptr, &error);
  ASSERT_NE(client, nullptr) << error;
  AvahiEntryGroup* group = avahi_entry_group_new(client, nullptr, nullptr);
  ASSERT_NE(group, nullptr);
  // "Muet._googlecast._tcp.local" in DNS wire form.
  const std::string target = std::string("\x04Muet\x0b_googlecast\x04_tcp\x05local", 28) + '\0';
  ASSERT_EQ(avahi_entry_group_add_record(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_ALLOW_MULTIPLE,
                                         "_googlecast._tcp.local", 1 /* IN */, 12 /* PTR */, 4500, target.data(),
                                         target.size()),
            0);
  ASSERT_EQ(avahi_entry_group_commit(group), 0);

  struct Recorder final : dnssd::BrowserDelegate, dnssd::ServiceDelegate {
    void browserDidFind(dnssd::ServiceBrowser&, std::shared_ptr<dnssd::Service> service, bool) override {
      found = service;
      service->setDelegate(this);
      service->resolve(2s);
    }
    void browserDidRemove(dnssd::ServiceBrowser&, std::shared_ptr<dnssd::Service>, bool) override {}
    void browserDidNotSearch(dnssd::ServiceBrowser&) override { failed = true; }
    void serviceDidResolveAddress(dnssd::Service&) override { resolved = true; }
    void serviceDidNotResolve(dnssd::Service&) override { notResolved = true; }
    std::shared_ptr<dnssd::Service> found;
    bool failed = false, resolved = false, notResolved = false;
  } recorder;
  auto browser = dnssd::makeAvahiBrowser(queue);
  browser->setDelegate(&recorder);
  browser->search("_googlecast._tcp.", "local.");
  ASSERT_TRUE(runUntil([&] { return recorder.notResolved || recorder.resolved || recorder.failed; }));
  EXPECT_TRUE(recorder.notResolved);
  EXPECT_EQ(recorder.found->name(), "Muet");
  browser.reset();
  avahi_client_free(client);
}

// No daemon at all: the search is reported unavailable and the program goes on.
TEST(AvahiMissingTest, SearchIsUnavailableAndTheRestGoesOn) {
  std::string whyNot;
  if (!testing::usePrivateSystemBus(whyNot)) GTEST_SKIP() << whyNot;

  base::PollMainQueue queue;
  CastDiscoveryOptions options;
  options.thisMac = [] { return ThisMac{}; };
  CastDiscovery discovery({}, dnssd::avahiBrowserFactory(queue), dnssd::avahiBrowserFactory(queue), options);
  discovery.setAirPlayEnabled(true);
  discovery.start();
  bool otherWorkRan = false;
  queue.post([&] { otherWorkRan = true; });
  EXPECT_TRUE(queue.runUntil([&] { return discovery.note() == kUnavailable; }, 15s)) << discovery.note();
  EXPECT_TRUE(queue.runUntil([&] { return otherWorkRan; }, 15s));
  EXPECT_FALSE(discovery.running());
  EXPECT_TRUE(discovery.devices().empty());
}

}  // namespace
}  // namespace pelorin
