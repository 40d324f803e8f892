// The panel's search button against a real avahi-daemon: the menu empties
// at once, and the TV comes back as the daemon answers again.
#include <gtest/gtest.h>

#include <QTest>

#include "app/cast_menu_panel.h"
#include "app/model_refresh.h"
#include "base/poll_main_queue.h"
#include "model/cast_model.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/avahi_daemon.h"
#include "ui/kit/clock.h"
#include "ui/kit/kit_fixture.h"

// The font library keeps caches it never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace pelorin::app {
namespace {

using namespace std::chrono_literals;

// Answers within the call with no screens or windows, since the search for TVs does not need them.
class NoSources final : public SourceListing {
 public:
  void shareableContent(Completion completion) override { completion(ShareableContent{}, ""); }
};

// True only for an entry that can be chosen, so the "nothing found" text never counts as a TV.
bool lists(PanelMenuButton* menu, const std::string& name) {
  for (const menu::MenuEntry& entry : menu->entries()) {
    if (entry.kind == menu::MenuEntry::Kind::choice && entry.text == name) return true;
  }
  return false;
}

TEST(PanelSearch, EmptiesAtOnceThenTheTVReturns) {
  std::string whyNot;
  // Without a daemon the test is skipped with the reason given, not failed.
  auto daemon = testing::AvahiDaemon::start(whyNot);
  if (!daemon) GTEST_SKIP() << whyNot;
  kit::testing::offscreenApplication();
  // A polling queue rather than a virtual one: the daemon is a separate process and answers in
  // real time.
  base::PollMainQueue queue;
  kit::QueueKitClock clock(queue, 300000000.5 / 7);
  kit::setKitClock(&clock);

  base::MemoryDefaults defaults, panelStore;
  NoSources listing;
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  options.thisMac = [] { return ThisMac{"Ordinateur de test", {"192.0.2.250"}}; };
  options.castToThisComputer = true;  // the daemon's records point at loopback
  {
    CastModel model(CastModelServices{queue, defaults, dnssd::avahiBrowserFactory(queue),
                                      dnssd::avahiBrowserFactory(queue), listing, access, info, false, {}, options,
                                      4242});
    ModelRefresh refresh(queue, model);
    CastMenuPanel panel(refresh, queue, {}, {.store = panelStore});
    DestinationCard& card = *panel.destination();
    // Each wait runs the queue until the condition holds or 15 seconds pass, then returns whether
    // it held.
    auto until = [&](const std::function<bool()>& done) { return queue.runUntil(done, 15s); };

    model.discovery().start();
    // The menu shows the "fn" text, "TV du salon", and not the service name "TV Salon".
    auto salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8009,
                                        {"fn=TV du salon", "md=Chromecast", "ca=4101", "id=1234"});
    ASSERT_TRUE(until([&] { return lists(card.menu(), "TV du salon"); })) << model.discovery().note();
    EXPECT_TRUE(card.menu()->isEnabled());

    QTest::mouseClick(card.search(), Qt::LeftButton);
    // At once, before any answer of the daemon.
    EXPECT_TRUE(model.discovery().devices().empty());
    // The click restarts the search instead of ending it, so discovery is empty and running at
    // once.
    EXPECT_TRUE(model.discovery().running());
    // Refreshed by hand because turning the queue could let the daemon's answer in and fill the
    // menu before the empty state is checked.
    panel.refresh();
    EXPECT_FALSE(card.menu()->isEnabled());
    EXPECT_EQ(card.note()->text().toStdString(), "Même Wi-Fi que ton ordinateur.");

    // Nothing is published again; the new search has to find the same record.
    EXPECT_TRUE(until([&] { return lists(card.menu(), "TV du salon"); })) << model.discovery().note();
    EXPECT_TRUE(card.menu()->isEnabled());
    EXPECT_TRUE(card.note()->isHidden());
    // Stopped while the model, the queue and the daemon still exist.
    model.discovery().stop();
  }
  kit::setKitClock(nullptr);
}

}  // namespace
}  // namespace pelorin::app
