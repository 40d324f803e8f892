// Starts to TVs found through a real Avahi daemon: the fake receiver on
// loopback announced there, the model's timers on the virtual clock.
#include "model/session/session_fixture.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"
#include "support/avahi_daemon.h"
#include "support/avahi_records.h"

namespace pelorin::testing {
namespace {

const std::vector<std::string> kSalonTxt = {"fn=Salon", "md=Chromecast", "ca=4101"};

class AvahiStartTest : public CastSessionTest {
 protected:
  void SetUp() override {
    std::string whyNot;
    avahi = AvahiDaemon::start(whyNot);
    if (!avahi) GTEST_SKIP() << whyNot;
    fake = std::make_unique<FakeCastReceiver>(receiverOptions());
    fake->onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
  }

  // A model searching through the daemon.
  void makeModel() {
    listing = std::make_unique<CaptureSourceListing>(service, queue);
    CastModelServices services{queue, defaults, dnssd::avahiBrowserFactory(queue), dnssd::avahiBrowserFactory(queue),
                               *listing, access, info, forceUltraHD, {}, options, 4242};
    services.session = sessionServices();
    model = std::make_unique<CastModel>(std::move(services));
    model->discovery().start();
    model->refreshSources();
    ASSERT_TRUE(queue.runUntil([&] { return !model->loading(); }));
  }

  bool listed(const std::string& id) const {
    const auto& devices = model->discovery().devices();
    return std::any_of(devices.begin(), devices.end(), [&](const CastDevice& d) { return d.id == id; });
  }
  bool waitUntil(const std::function<bool()>& done) { return queue.runUntil(done, 30s); }

  // The user casts to "Salon" once: its identity is kept from then on.
  void castOnceToSalon(AvahiRecords& records) {
    salon = records.service("Salon", "", fake->port(), kSalonTxt);
    ASSERT_NE(salon, nullptr);
    makeModel();
    ASSERT_TRUE(waitUntil([&] { return listed("Salon"); }));
    queue.runUntilIdle();
    ASSERT_EQ(model->startUnavailableReason(), std::nullopt);
    startSelected();
    ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }))
        << model->phase() << " / " << model->error().value_or("") << " / " << model->selectedDevice();
    stop();
    ASSERT_TRUE(model->preferences().deviceIdentity("Salon"));
  }

  std::unique_ptr<AvahiDaemon> avahi;
  AvahiEntryGroup* salon = nullptr;
};

// Someone's own genuine device, announced under another instance name with
// a name that reads like the user's TV ("SaIon", capital I), then goodbyes
// said for the user's TV: no start reaches that device and the user is told
// the TV is away.
TEST_F(AvahiStartTest, ADeviceNamedLikeTheTVCastToGetsNoStart) {
  AvahiRecords records(queue);
  ASSERT_TRUE(records.ready());
  castOnceToSalon(records);

  FakeCastReceiver other(receiverOptions());
  other.onLaunch(kMirroringApp, {FakeCastReceiver::runningStatus(kMirroringApp, "t-1", "s-1")});
  ASSERT_NE(records.service("Salon-2", "", other.port(), {"fn=SaIon", "md=Chromecast", "ca=4101"}), nullptr);
  ASSERT_TRUE(waitUntil([&] { return listed("Salon-2"); }));
  records.withdraw(salon);
  ASSERT_TRUE(waitUntil([&] { return !listed("Salon"); }));
  queue.runUntilIdle();

  EXPECT_EQ(model->startUnavailableReason(),
            "La TV «\u00a0Salon\u00a0» n’est plus disponible sur le réseau. Allume-la ou choisis une autre TV.");
  std::vector<base::Handle<>> starts;
  for (int attempt = 0; attempt < 3; ++attempt) starts.push_back(startSelected());
  // Each start ends, or reaches the other device.
  ASSERT_TRUE(runWithFrames([&] {
    return other.connections() > 0 ||
           std::all_of(starts.begin(), starts.end(), [](const base::Handle<>& start) { return start.done(); });
  }));
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(other.connections(), 0) << "the look-alike got a start";
  EXPECT_EQ(model->preferences().deviceIdentity("Salon-2"), std::nullopt);
}

// At the next run, more names than the list holds are announced before the
// user's TV, each resolving to a TV nobody can reach: the user's TV is still
// listed, chosen and reached.
TEST_F(AvahiStartTest, TheTVCastToIsReachedWhateverFillsTheList) {
  AvahiRecords records(queue);
  ASSERT_TRUE(records.ready());
  castOnceToSalon(records);
  model.reset();
  records.withdraw(salon);

  AvahiRecords junk(queue);
  ASSERT_TRUE(junk.ready());
  for (int i = 0; i < int(CastDiscovery::kMaxServices) + 20; ++i) {
    // Port 1 of the daemon's host: nothing listens there.
    ASSERT_NE(junk.service("TV " + std::to_string(1000 + i), "", 1, {"ca=4101"}), nullptr);
  }
  ASSERT_TRUE(waitUntil([&] { return junk.established() == junk.committed(); }));
  makeModel();
  ASSERT_TRUE(waitUntil([&] { return model->discovery().placesTaken() == CastDiscovery::kMaxServices; }));

  salon = records.service("Salon", "", fake->port(), kSalonTxt);
  ASSERT_NE(salon, nullptr);
  ASSERT_TRUE(waitUntil([&] { return listed("Salon"); }));
  queue.runUntilIdle();
  EXPECT_EQ(model->selectedDevice(), "Salon");
  startSelected();
  ASSERT_TRUE(runWithFrames([&] { return model->streaming(); }));
  stop();
}

}  // namespace
}  // namespace pelorin::testing
