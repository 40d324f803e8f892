// The panel's window rows from a real X server's clients: owning application
// from WM_CLASS (or "App" without one), "Sans titre" for an empty title, and
// outside text kept as text in the menu.
#include <unistd.h>

#include <QAction>
#include <QMenu>

#include "app/panel/panel_fixture.h"
#include "model/capture_source_listing.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "support/x_clients.h"
#include "support/x_server.h"

namespace pelorin::app::test {
namespace {

// Follows window titles the whole way: X clients, the capture service, the source listing, the
// model's refresh, then the menu's entries and its actions.
TEST(PanelWindowRows, FromTheClientsOfAnXServer) {
  kit::testing::offscreenApplication();
  auto server = testing::TestXServer::xvfb(1280, 720);
  ASSERT_TRUE(server->running()) << server->failure();
  testing::XClients clients(server->display());
  ASSERT_TRUE(clients.ok());
  // An ID other than this process's own, which is handed to the model below, so the windows belong
  // to another program.
  const auto other = static_cast<std::uint32_t>(getpid()) + 1;
  // The length is given because the class holds two names, each ended by a null byte, and a plain
  // C string would stop after the first. The second name, "XTerm", is the one shown.
  clients.window(300, 200, other, std::string("xterm\0XTerm\0", 12), "Notes & <b>plans</b>\tbis");
  clients.window(300, 200, other, std::nullopt, "Sans classe");
  clients.window(300, 200, other, std::string("ed\0Éditeur\0", 13), "");

  base::VirtualMainQueue queue;
  kit::QueueKitClock clock(queue, 300000000.5 / 7);
  kit::setKitClock(&clock);
  {
    CaptureSourceListing listing(std::make_shared<platform::X11CaptureService>(server->display()), queue);
    base::MemoryDefaults defaults, panelStore;
    dnssd::SimDnsSd network;
    screen_access::SimScreenAccess access;
    system::SimSystemInfo info;
    CastDiscoveryOptions options;
    options.thisMac = [] { return ThisMac{"Bureau", {"192.0.2.99"}}; };
    CastModel model(CastModelServices{queue, defaults, network.factory(), network.factory(), listing, access, info,
                                      false, {}, options, CastModelServices::currentProcessID()});
    model.setMode(CastMode::window);
    model.refreshSources();
    // Reading is asynchronous, so both conditions are needed: the load has ended and it brought
    // windows.
    ASSERT_TRUE(queue.runUntil([&] { return !model.loading() && !model.windows().empty(); }));
    ModelRefresh refresh(queue, model);
    CastMenuPanel panel(refresh, queue, {}, {.store = panelStore});
    PanelMenuButton* menu = panel.source()->sourceMenu();

    std::vector<std::string> rows;
    for (const menu::MenuEntry& entry : menu->entries()) rows.push_back(entry.text);
    // The order of the windows is not part of the test. Sorting is by bytes, which puts "É" after
    // the plain letters.
    std::sort(rows.begin(), rows.end());
    // (The listing drops the title's control characters.)
    EXPECT_EQ(rows, (std::vector<std::string>{"App — Sans classe", "XTerm — Notes & <b>plans</b>bis",
                                              "Éditeur — Sans titre"}));
    EXPECT_EQ(menu->accessibleName(), "Fenêtre à partager");
    // As actions: "&" doubled; the chosen window named.
    std::vector<QString> actions;
    for (QAction* action : menu->menu()->actions()) actions.push_back(action->text());
    EXPECT_NE(std::find(actions.begin(), actions.end(), "XTerm — Notes && <b>plans</b>bis"), actions.end());
    // Which window gets chosen is left open; it only has to be one of the rows, with the same text
    // given to screen readers.
    const std::string chosen = menu->label();
    EXPECT_NE(std::find(rows.begin(), rows.end(), chosen), rows.end());
    EXPECT_EQ(menu->accessibleDescription().toStdString(), chosen);
  }
  // The clock is a local object, so the kit must let go of it before it is destroyed, and after
  // the block above has destroyed the panel.
  kit::setKitClock(nullptr);
}

}  // namespace
}  // namespace pelorin::app::test
