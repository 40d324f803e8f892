// Virtual screens on a real X server that each test starts: Xorg with the
// dummy driver (spare outputs) and Xvfb (monitors over new room).
#include "displays/virtual_screen.h"
#include "x11_fixture.h"

namespace pelorin {
namespace {

using namespace x11_fixture;
using platform::DisplayId;
using platform::DisplayInfo;
using platform::DisplayRect;
using testing::TestXServer;

// The second round uses the same outputs and serials 100 and 101 again, so it also proves that the
// first round released them.
TEST_F(XorgDummyTest, TwoAndFourScreensComeAndGo) {
  const auto monitorsBefore = monitors();
  const auto displaysBefore = displays();
  // The positions expected further down build on this start: one output, 1920 wide, at the origin.
  ASSERT_EQ(monitorsBefore, (std::vector<Monitor>{{"DUMMY0", 1920, 1080, 0, 0, true}}));
  ASSERT_EQ(displaysBefore.size(), 1u);
  const DisplayId mac = displaysBefore[0].id;

  for (std::uint32_t count : {2u, 4u}) {
    SCOPED_TRACE(count);
    std::vector<Handle> handles;
    std::vector<DisplayId> ids;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint32_t widths[] = {1280, 960}, heights[] = {720, 540}, id = 0;
      handles.push_back(own(pn_virtual_display_create_modes(widths, heights, 2, 100 + i, &id)));
      ASSERT_NE(handles.back(), nullptr) << "screen " << i;
      ASSERT_NE(id, 0u);
      ids.push_back(id);
      EXPECT_TRUE(pn_virtual_display_identity_active(100 + i));
    }
    // Creation returns before the notifications have been handled, so the queue is served until
    // every new id is known as attached.
    ASSERT_TRUE(until([&] { return std::all_of(ids.begin(), ids.end(), attached); })) << "added notifications";

    std::vector<Monitor> expected = monitorsBefore;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Each screen goes to the right of the one before, so four of them start at 1920, 3200, 4480
      // and 5760.
      expected.push_back({"DUMMY" + std::to_string(i + 1), 1280, 720, 1920 + 1280 * static_cast<int>(i), 0, false});
    }
    EXPECT_EQ(monitors(), expected);
    for (std::uint32_t i = 0; i < count; ++i) {
      auto info = server->display(ids[i]).value();
      EXPECT_EQ(info.bounds, (DisplayRect{1920.0 + 1280 * i, 0, 1280, 720}));
      EXPECT_EQ(info.name, "Orvanta — Écran TV");
      EXPECT_EQ(info.vendor, 0x504Eu);
      EXPECT_EQ(info.model, 1u);
      EXPECT_EQ(info.serial, 100 + i);
      EXPECT_FALSE(info.main);
      ASSERT_TRUE(info.mode);
      // xrandr shows the size in points, 1280, while the service reports 2560 pixels for the same
      // mode.
      EXPECT_EQ(info.mode->pixelWidth, 2560) << "HiDPI: two pixels per point, recorded";
      EXPECT_NEAR(info.widthMillimetres, 295.5636, 1e-3);
      // The display is read a second time to show that its uuid stays the same between calls.
      EXPECT_EQ(info.uuid, server->display(ids[i])->uuid);
    }
    EXPECT_TRUE(server->display(mac)->main);
    // Taking the flags also empties the log, so the check after removal cannot be met by flags
    // from the creation.
    auto flags = FlagLog::shared().take();
    for (DisplayId id : ids) EXPECT_TRUE(flags[id] & platform::kDisplayAdded) << id;

    // Destroys all screens of this round through their deleters.
    handles.clear();
    ASSERT_TRUE(until([&] { return std::none_of(ids.begin(), ids.end(), attached); })) << "removed notifications";
    EXPECT_EQ(monitors(), monitorsBefore);
    // Whole records are compared, so any change left on the original display, such as its position
    // or main role, fails the test.
    EXPECT_EQ(displays(), displaysBefore);
    EXPECT_FALSE(pn_virtual_display_identity_active(100));
    flags = FlagLog::shared().take();
    for (DisplayId id : ids) EXPECT_TRUE(flags[id] & platform::kDisplayRemoved) << id;
  }
}

TEST_F(XorgDummyTest, MainDisplayModesAndMirroringThroughOneTransaction) {
  const DisplayId mac = server->onlineDisplays().value().at(0);
  std::uint32_t widths[] = {1280, 960}, heights[] = {720, 540}, tv = 0, copy = 0;
  Handle tvHandle = own(pn_virtual_display_create_modes(widths, heights, 2, 1, &tv));
  Handle copyHandle = own(pn_virtual_display_create_plain(1920, 1080, 2, 0x504E, 2, "Toile", &copy));
  ASSERT_TRUE(tvHandle && copyHandle);
  ASSERT_TRUE(until([&] { return attached(tv) && attached(copy); }));
  // Clears the flags of the two creations, leaving the later wait to see those of the transaction.
  FlagLog::shared().take();

  // The TV display becomes main in its smaller HiDPI mode; the canvas mirrors the Mac display.
  auto modes = server->allModes(tv).value();
  // Both widths are needed to pick the mode: a size is offered in HiDPI and with one pixel per
  // point, and 960 points with 1920 pixels is the HiDPI one.
  auto small = std::find_if(modes.begin(), modes.end(),
                            [](const platform::DisplayMode& m) { return m.width == 960 && m.pixelWidth == 1920; });
  ASSERT_NE(small, modes.end());
  platform::DisplayError error;
  auto config = server->beginConfiguration(error);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->configureMode(tv, *small), platform::kDisplaySuccess);
  EXPECT_EQ(config->configureMirror(copy, mac), platform::kDisplaySuccess);
  // No call names the main display; the one at (0, 0) gets the role. The TV display is 960 wide in
  // its new mode, so the Mac display moves to 960 and the two touch without overlapping.
  EXPECT_EQ(config->configureOrigin(mac, 960, 0), platform::kDisplaySuccess);
  EXPECT_EQ(config->configureOrigin(tv, 0, 0), platform::kDisplaySuccess);
  ASSERT_EQ(config->complete(platform::ConfigureOption::forAppOnly), platform::kDisplaySuccess);

  // The mirroring DUMMY2 lies exactly over DUMMY0, and the primary flag has moved to DUMMY1.
  EXPECT_EQ(monitors(), (std::vector<Monitor>{{"DUMMY0", 1920, 1080, 960, 0, false},
                                              {"DUMMY1", 960, 540, 0, 0, true},
                                              {"DUMMY2", 1920, 1080, 960, 0, false}}));
  auto tvInfo = server->display(tv).value();
  EXPECT_TRUE(tvInfo.main);
  EXPECT_EQ(tvInfo.bounds, (DisplayRect{0, 0, 960, 540}));
  EXPECT_EQ(tvInfo.mode, *small);
  EXPECT_EQ(server->currentMode(tv), *small);
  auto macInfo = server->display(mac).value();
  EXPECT_EQ(macInfo.bounds, (DisplayRect{960, 0, 1920, 1080}));
  EXPECT_TRUE(macInfo.inMirrorSet);
  auto copyInfo = server->display(copy).value();
  EXPECT_TRUE(copyInfo.inMirrorSet);
  EXPECT_EQ(copyInfo.mirrorsId, mac);

  // Every take() empties the log and the notifications may arrive over several rounds, so the
  // flags are gathered here until all four have been seen.
  std::map<DisplayId, std::uint32_t> seen;
  ASSERT_TRUE(until([&] {
    for (auto [id, f] : FlagLog::shared().take()) seen[id] |= f;
    return (seen[tv] & platform::kDisplaySetMain) && (seen[tv] & platform::kDisplaySetMode) &&
           (seen[copy] & platform::kDisplayMirror) && (seen[mac] & platform::kDisplayMoved);
  })) << std::hex << seen[tv] << " " << seen[copy] << " " << seen[mac];

  // Out of the mirror set again, beside the others.
  config = server->beginConfiguration(error);
  // Mirroring display 0 means mirroring none, which also takes the Mac display out of the set, as
  // no other copy remains.
  EXPECT_EQ(config->configureMirror(copy, 0), platform::kDisplaySuccess);
  ASSERT_EQ(config->complete(platform::ConfigureOption::forAppOnly), platform::kDisplaySuccess);
  EXPECT_FALSE(server->display(copy)->inMirrorSet);
  EXPECT_FALSE(server->display(mac)->inMirrorSet);
  // The freed screen lands to the right of the Mac display: 960 + 1920 = 2880.
  EXPECT_EQ(server->display(copy)->bounds.x, 2880);

}

TEST_F(XorgDummyTest, TileRastersAreFoundAndSwitchedTo) {
  // Each size can be used as two rasters: 1280x720 is 2560x1440 pixels in HiDPI, or 1280x720
  // without it.
  std::uint32_t widths[] = {1920, 1280}, heights[] = {1080, 720}, id = 0;
  Handle handle = own(pn_virtual_display_create_modes(widths, heights, 2, 3, &id));
  ASSERT_NE(handle, nullptr);
  using Raster = VirtualScreen::Raster;
  // The first mode, 1920x1080, starts in HiDPI, so it matches the doubled raster and not the plain
  // one of the same point size.
  EXPECT_TRUE(VirtualScreen::matches(*server, id, Raster{3840, 2160, true})) << "starts in its first mode";
  EXPECT_FALSE(VirtualScreen::matches(*server, id, Raster{1920, 1080, false}));
  EXPECT_FALSE(VirtualScreen::mode(*server, id, Raster{1600, 900, false})) << "no such size";

  struct Case {
    Raster raster;
    const char* xrandrMode;
  } cases[] = {{{2560, 1440, true}, "1280x720"}, {{1920, 1080, false}, "1920x1080"}, {{1280, 720, false}, "1280x720"}};
  // The first and last case look the same to xrandr, 1280x720, because X is set to the size in
  // points. matches() is what tells their pixel sizes apart.
  for (const auto& c : cases) {
    auto mode = VirtualScreen::mode(*server, id, c.raster);
    ASSERT_TRUE(mode) << c.xrandrMode;
    platform::DisplayError error;
    auto config = server->beginConfiguration(error);
    ASSERT_EQ(config->configureMode(id, *mode), platform::kDisplaySuccess);
    ASSERT_EQ(config->complete(platform::ConfigureOption::forAppOnly), platform::kDisplaySuccess);
    EXPECT_TRUE(VirtualScreen::matches(*server, id, c.raster)) << c.xrandrMode;
    auto list = monitors();
    // Entry 0 is DUMMY0, so the virtual screen is entry 1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(std::to_string(list[1].width) + "x" + std::to_string(list[1].height), c.xrandrMode);
  }
}

TEST_F(X11DisplayTest, WithoutSpareOutputsAScreenIsAMonitorOverNewRoom) {
  // Without this wrapper a failed start would end the helper alone, and the test would go on with
  // no server.
  ASSERT_NO_FATAL_FAILURE(startXvfbWithRoomOnTheRight());
  const auto before = monitors();

  std::uint32_t width = 1280, height = 720, id = 0;
  Handle handle = own(pn_virtual_display_create_modes(&width, &height, 1, 7, &id));
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(until([&] { return attached(id); }));
  auto list = monitors();
  ASSERT_EQ(list.size(), 2u);
  // The name carries the identity: vendor 0x504E, which is 20558 in decimal, then product 1 and
  // serial 7. The monitor begins at 1920, where the real output ends.
  EXPECT_EQ(list[0], (Monitor{"PN-VIRTUAL-20558-1-7", 1280, 720, 1920, 0, false}));
  auto info = server->display(id).value();
  EXPECT_EQ(info.bounds, (DisplayRect{1920, 0, 1280, 720}));
  EXPECT_EQ(info.serial, 7u);
  EXPECT_EQ(info.mode->pixelWidth, 2560);

  handle.reset();
  ASSERT_TRUE(until([&] { return !attached(id); }));
  // Removing the screen takes its monitor away again and leaves the real output as it was.
  EXPECT_EQ(monitors(), before);
}

}  // namespace
}  // namespace pelorin
