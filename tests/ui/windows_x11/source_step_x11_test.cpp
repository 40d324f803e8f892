// The source step's pickers filled from a real X server: one row per RandR
// monitor, "Écran 1 · …", "Écran 2 · …", and one per client window, as the
// X11 capture backend lists them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/virtual_main_queue.h"
#include "model/capture_source_listing.h"
#include "model/cast_model.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/process.h"
#include "support/x_clients.h"
#include "support/x_server.h"
#include "ui/kit/kit_fixture.h"
#include "ui/windows/source_step.h"

// Fontconfig keeps its caches for the process's life.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace pelorin::windows {
namespace {

// Reads a picker's rows from index 0 up. Unsorted, the result also checks the picker's order;
// sorted, it compares only which rows are present. The sort goes by UTF-8 bytes, so a row starting
// with "É" (first byte 0xC3) lands after every ASCII one.
std::vector<std::string> rows(QComboBox* combo, bool sorted) {
  std::vector<std::string> texts;
  for (int i = 0; i < combo->count(); ++i) texts.push_back(combo->itemText(i).toStdString());
  if (sorted) std::sort(texts.begin(), texts.end());
  return texts;
}

TEST(SourceStepOnX11, MonitorsAndClientWindowsAsRows) {
  kit::testing::offscreenApplication();
  auto server = testing::TestXServer::xvfb(1280, 720);
  ASSERT_TRUE(server->running()) << server->failure();
  // A second monitor on the right half.
  const auto monitor = testing::runProcess(
      {"xrandr", "-d", server->display(), "--setmonitor", "TV", "640/169x360/95+640+0", "none"});
  // The geometry reads as pixels/millimetres per axis, then the offset: 640 wide from x = 640 ends
  // at 1280, the screen's right edge. "none" ties the monitor to no output.
  ASSERT_EQ(monitor.exitCode, 0) << monitor.errors;
  testing::XClients clients(server->display());
  ASSERT_TRUE(clients.ok());
  // Differs from the test's own process id, so the windows don't pass for this process's own.
  const auto other = static_cast<std::uint32_t>(getpid()) + 1;
  // The class property is two NUL-terminated strings, instance then class. The explicit length, 6
  // + 6 = 12 bytes here, keeps std::string from stopping at the first NUL.
  clients.window(300, 200, other, std::string("xterm\0XTerm\0", 12), "Notes & <b>plans</b>");
  clients.window(300, 200, other, std::nullopt, "Sans classe");
  clients.window(300, 200, other, std::string("ed\0Éditeur\0", 13), "");

  base::VirtualMainQueue queue;
  kit::QueueKitClock clock(queue, 300000000.5 / 7);
  kit::setKitClock(&clock);
  {
    CaptureSourceListing listing(std::make_shared<platform::X11CaptureService>(server->display()), queue);
    base::MemoryDefaults defaults;
    dnssd::SimDnsSd network;
    screen_access::SimScreenAccess access;
    system::SimSystemInfo info;
    CastDiscoveryOptions options;
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    CastModel model(CastModelServices{queue, defaults, network.factory(), network.factory(), listing, access, info,
                                      false, {}, options, CastModelServices::currentProcessID()});
    SourceStep step({.model = model, .queue = queue, .openSheet = [](DashboardSheet) {}, .allow = {}});
    step.show();

    // The step's own refresh button reads the sources.
    step.refreshButton()->click();
    // Both conditions matter: a model that is idle but has no displays yet doesn't end the wait.
    ASSERT_TRUE(queue.runUntil([&] { return !model.loading() && !model.displays().empty(); }));
    ASSERT_FALSE(model.error()) << *model.error();
    step.sync(MainSnapshot::of(model));

    ASSERT_FALSE(step.displayField()->isHidden());
    // In the server's order of monitors: the added one may come first.
    const std::vector<std::string> displays = rows(step.displayPicker(), false);
    ASSERT_EQ(displays.size(), 2u);
    // Only the added monitor is 640 wide. Row numbers follow the position in the list, so "Écran
    // 1" is whichever monitor comes first.
    const bool tvFirst = model.displays().front().frame.width == 640;
    const std::vector<std::string> tvFirstRows = {"Écran 1 · 640 × 360", "Écran 2 · 1280 × 720"};
    const std::vector<std::string> screenFirstRows = {"Écran 1 · 1280 × 720", "Écran 2 · 640 × 360"};
    EXPECT_EQ(displays, tvFirst ? tvFirstRows : screenFirstRows);
    // QComboBox gives -1 when no row is selected.
    EXPECT_GE(step.displayPicker()->currentIndex(), 0);

    model.setMode(CastMode::window);
    // The earlier snapshot was taken before the mode change, so the step needs a new one.
    step.sync(MainSnapshot::of(model));
    ASSERT_FALSE(step.windowField()->isHidden());
    // The prefix is the second class string, "XTerm" and not "xterm". Without a class it falls
    // back to "App", and an empty title becomes "Sans titre". Markup in a title stays literal
    // text.
    EXPECT_EQ(rows(step.windowPicker(), true), (std::vector<std::string>{"App — Sans classe", "XTerm — Notes & <b>plans</b>",
                                                                   "Éditeur — Sans titre"}));
  }
  // The inner block has ended, so the step and the model were destroyed while the clock and queue
  // still existed.
  kit::setKitClock(nullptr);
}

}  // namespace
}  // namespace pelorin::windows
