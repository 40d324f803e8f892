// refreshSources on a real X server: the windows its clients list, read by
// the X11 capture backend, filtered by the model.
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/virtual_main_queue.h"
#include "model/capture_source_listing.h"
#include "model/cast_model.h"
#include "platform/capture/x11/x11_capture_service.h"
#include "platform/dnssd/sim/sim_service_browser.h"
#include "platform/screen_access/x11/x11_screen_access.h"
#include "platform/system/sim/sim_system_info.h"
#include "support/x_server.h"

namespace pelorin {
namespace {

// An X client of the test: top-level windows announced in _NET_CLIENT_LIST
// as a window manager would, each with an owning process and class.
class Clients {
 public:
  explicit Clients(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Clients() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

  xcb_window_t window(int width, int height, std::uint32_t pid, const std::string& instanceAndClass) {
    const xcb_window_t id = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, 10, 10, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0,
                      nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(instanceAndClass.size()), instanceAndClass.data());
    xcb_map_window(c_, id);
    listed_.push_back(id);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(listed_.size()), listed_.data());
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // all of it reached the server
    return id;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::vector<xcb_window_t> listed_;
};

TEST(ModelSourcesOnX11, OwnWindowsAndSmallWindowsAreLeftOut) {
  auto server = testing::TestXServer::xvfb(1280, 720);
  ASSERT_TRUE(server->running()) << server->failure();
  Clients clients(server->display());
  ASSERT_TRUE(clients.ok());
  const auto own = static_cast<std::uint32_t>(getpid());
  const std::uint32_t other = own + 1;
  const xcb_window_t ours = clients.window(400, 300, own, std::string("orvanta\0Orvanta\0", 16));
  const xcb_window_t kept = clients.window(100, 100, other, std::string("xterm\0XTerm\0", 12));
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
  model.observe([&](CastModel::Property property) {
    if (property == CastModel::Property::windows) windowsWrittenOn.push_back(std::this_thread::get_id());
  });
  model.refreshSources();
  ASSERT_TRUE(queue.runUntil([&] { return !model.loading(); }));

  EXPECT_FALSE(model.error()) << *model.error();
  EXPECT_EQ(windowsWrittenOn, std::vector<std::thread::id>{std::this_thread::get_id()});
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
