// The model's sources read from the simulated capture service.
#include "model/capture_source_listing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/virtual_main_queue.h"
#include "model/cast_model.h"
#include "platform/capture/sim/sim_capture_service.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/cast_values.h"

namespace pelorin {
namespace {

using namespace std::chrono_literals;
using platform::CaptureError;
using platform::SimCaptureService;
using testing::kOwnProcess;

// The title follows from the ID, so window 7 is expected back as "fenêtre 7". Without an
// `application` the window has no owner.
platform::ShareableWindow captured(std::uint32_t id, std::optional<platform::RunningApplication> application,
                                   platform::CaptureRect frame, bool onScreen = true) {
  return {id, frame, "fenêtre " + std::to_string(id), onScreen, std::move(application)};
}

class CaptureSourceListingTest : public ::testing::Test {
 protected:
  CaptureSourceListingTest() {
    display = displays.addDisplay({.uuid = "uuid-gauche", .name = "Gauche", .modes = {{1, 1920, 1080, 1920, 1080, 60}}});
    // Content requests are answered only once the virtual clock has moved 50 ms, which lets the
    // tests look at the state while an answer is pending.
    service->setLatency(SimCaptureService::Call::content, 50ms);
  }

  // kOwnProcess is the process ID the model takes for its own; windows belonging to it are left
  // out of its list.
  std::unique_ptr<CastModel> makeModel() {
    CastDiscoveryOptions options;
    options.bundleIdentifier = "app.pelorin.mac";
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    return std::make_unique<CastModel>(CastModelServices{queue, defaults, network.factory(), network.factory(), listing,
                                                         access, info, false, {}, options, kOwnProcess});
  }

  base::VirtualMainQueue queue;
  platform::SimDisplayServer displays;
  // Built from `displays` and `queue`, and `listing` from this in turn, so the members must stay
  // declared in this order.
  std::shared_ptr<SimCaptureService> service = std::make_shared<SimCaptureService>(displays, queue);
  CaptureSourceListing listing{service, queue};
  platform::DisplayId display = 0;

  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  screen_access::SimScreenAccess access;
  system::SimSystemInfo info;
};

TEST_F(CaptureSourceListingTest, ContentComesOnceOnTheMainQueueInTheModelsTerms) {
  service->setWindows({
      captured(7, platform::RunningApplication{300, "Terminal"}, {10, 20, 640, 480}),
      captured(8, std::nullopt, {0, 0, 200, 150}),
      captured(9, platform::RunningApplication{301, "Caché"}, {0, 0, 800, 600}, /*onScreen=*/false),
  });
  int calls = 0;
  std::optional<ShareableContent> content;
  // Starts non-empty so that the later "" proves the completion passed an empty failure, rather
  // than the string never having been written.
  std::string failure = "pas encore";
  listing.shareableContent([&](std::optional<ShareableContent> c, std::string f) {
    ++calls;
    content = std::move(c);
    failure = std::move(f);
  });
  // Draining the queue does not move the clock, so the 50 ms answer stays pending.
  queue.runUntilIdle();
  EXPECT_EQ(calls, 0);  // the service has not answered yet
  queue.advance(50ms);
  // A further second, in which a second call of the completion would show up in `calls`.
  queue.advance(1s);
  ASSERT_EQ(calls, 1);
  EXPECT_EQ(failure, "");
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u);
  EXPECT_EQ(content->displays[0], (ShareableDisplay{display, "uuid-gauche", Rect{0, 0, 1920, 1080}}));
  // Windows off screen are not asked for.
  ASSERT_EQ(content->windows.size(), 2u);
  EXPECT_EQ(content->windows[0],
            (ShareableWindow{7, "fenêtre 7", OwningApplication{300, "Terminal"}, Rect{10, 20, 640, 480}}));
  EXPECT_EQ(content->windows[1], (ShareableWindow{8, "fenêtre 8", std::nullopt, Rect{0, 0, 200, 150}}));
}

TEST_F(CaptureSourceListingTest, TheModelReadsItsSourcesAndShowsACaptureError) {
  // Window 1 belongs to the model's own process and window 3 is 99 wide, so both are dropped.
  // Window 2, at exactly 100 × 100, is kept, which leaves 2 and 4.
  service->setWindows({
      captured(1, platform::RunningApplication{kOwnProcess, "Orvanta"}, {0, 0, 800, 600}),
      captured(2, platform::RunningApplication{300, "Terminal"}, {0, 0, 100, 100}),
      captured(3, platform::RunningApplication{300, "Terminal"}, {0, 0, 99, 100}),
      captured(4, platform::RunningApplication{302, "Éditeur"}, {0, 0, 400, 300}),
  });
  auto model = makeModel();
  model->refreshSources();
  queue.runUntilIdle();
  EXPECT_TRUE(model->loading());
  queue.advance(50ms);
  EXPECT_FALSE(model->loading());
  std::vector<std::uint32_t> ids;
  for (const auto& w : model->windows()) ids.push_back(w.windowID);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(model->selectedDisplay(), display);
  // The first window left after the filtering, not the first one the service listed.
  EXPECT_EQ(model->selectedWindow(), 2u);

  // Applies to the next content request only. The failed reading must still end `loading`, and the
  // error shown joins the model's own introduction to the capture error's message.
  service->failNext(SimCaptureService::Call::content, CaptureError::of(platform::kCaptureConnectionInterrupted));
  model->refreshSources();
  queue.advance(50ms);
  EXPECT_FALSE(model->loading());
  EXPECT_EQ(model->error(), "Impossible de lire les écrans : La connexion au serveur d’affichage est perdue.");
  EXPECT_EQ(model->windows().size(), 2u);  // kept from the last reading
}

}  // namespace
}  // namespace pelorin
