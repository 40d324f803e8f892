// refreshSources on a real X server: the windows its clients list, read by
// the X11 capture backend, filtered by the model.
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/virtual_main_queue.h"
#include "model/capture_source_listing.h"
#include "model/cast_model.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/x11/x11_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/x_clients.h"
#include "support/x_server.h"

namespace pelorin {
namespace {

TEST(ModelSourcesOnX11, OwnWindowsAndSmallWindowsAreLeftOut) {
  auto server = testing::TestXServer::xvfb(1280, 720);
  ASSERT_TRUE(server->running()) << server->failure();
  testing::XClients clients(server->display());
  ASSERT_TRUE(clients.ok());
  // The id other is just a number that differs from ours. No process is started for it, yet the
  // model must report it back as the application's processID.
  const auto own = static_cast<std::uint32_t>(getpid());
  const std::uint32_t other = own + 1;
  // The explicit length keeps the embedded NULs, at which a plain C string would be cut: 7 + 1 + 7
  // + 1 = 16 bytes, an instance name and a class name, each ended by a NUL. For the next window
  // the second name, XTerm, is the application name expected below.
  const xcb_window_t ours = clients.window(400, 300, own, std::string("orvanta\0Orvanta\0", 16));
  const xcb_window_t kept = clients.window(100, 100, other, std::string("xterm\0XTerm\0", 12));
  // One pixel narrower than kept, with the same owner and class, so the width alone decides: 100
  // by 100 passes, 99 by 100 is left out.
  const xcb_window_t small = clients.window(99, 100, other, std::string("xterm\0XTerm\0", 12));

  base::VirtualMainQueue queue;
  CaptureSourceListing listing(std::make_shared<platform::X11CaptureService>(server->display()), queue);
  base::MemoryDefaults defaults;
  dnssd::SimDnsSd network;
  screen_access::X11ScreenAccess access;
  system::SimSystemInfo info;
  CastDiscoveryOptions options;
  options.bundleIdentifier = "app.pelorin.mac";
  options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
  CastModel model(CastModelServices{queue, defaults, network.factory(), network.factory(), listing, access, info,
                                    false, {}, options, CastModelServices::currentProcessID()});

  std::vector<std::thread::id> windowsWrittenOn;
  // Recording the thread of each notice lets one comparison check two things: the window list is
  // announced exactly once, and on this thread.
  model.observe([&](CastModel::Property property) {
    if (property == CastModel::Property::windows) windowsWrittenOn.push_back(std::this_thread::get_id());
  });
  model.refreshSources();
  ASSERT_TRUE(queue.runUntil([&] { return !model.loading(); }));

  EXPECT_FALSE(model.error()) << *model.error();
  EXPECT_EQ(windowsWrittenOn, std::vector<std::thread::id>{std::this_thread::get_id()});
  // Stops the test here if the list is empty, because front() on an empty list is undefined.
  ASSERT_EQ(model.windows().size(), 1u);
  const ShareableWindow& window = model.windows().front();
  EXPECT_EQ(window.windowID, kept);
  EXPECT_EQ(window.frame.width, 100);
  EXPECT_EQ(window.frame.height, 100);
  ASSERT_TRUE(window.application);
  EXPECT_EQ(window.application->processID, other);
  EXPECT_EQ(window.application->name, "XTerm");
  EXPECT_NE(window.windowID, ours);
  EXPECT_NE(window.windowID, small);
  EXPECT_EQ(model.selectedWindow(), kept);
  ASSERT_FALSE(model.displays().empty());
  EXPECT_EQ(model.selectedDisplay(), model.displays().front().displayID);
}

}  // namespace
}  // namespace pelorin
