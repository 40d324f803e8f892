/*
 * Drives the C functions for virtual displays against a simulated display server, so creation,
 * refusal, identity checks and destruction need no real screen. Each test starts on a fresh
 * simulator holding one 1920x1080 display. It is installed as the process-wide current server,
 * which is how the C functions reach it without being handed it. A test creates a display, reads
 * back from the simulator what was recorded under the returned id, and destroys the handle itself.
 * A refusal shows as a null handle and an id of 0.
 */
#include "displays/virtual_display_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "platform/display/sim/sim_display_server.h"

namespace pelorin {
namespace {

using platform::DisplayPoint;
using platform::SimDisplayServer;

class VirtualDisplayBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_shared<SimDisplayServer>();
    sim->addDisplay({.name = "Mac", .modes = {{0, 1920, 1080, 1920, 1080, 60}}});
    platform::setCurrentDisplayServer(sim);
  }
  // The current server is process-wide, so it is cleared here to keep one test's simulator out of
  // the next.
  void TearDown() override { platform::setCurrentDisplayServer(nullptr); }

  std::size_t displayCount() { return sim->onlineDisplays().value().size(); }

  // The mode count comes from widths alone, so heights must hold at least as many entries;
  // widths[i] and heights[i] form one mode.
  pn_virtual_display* createTiles(std::vector<std::uint32_t> widths, std::vector<std::uint32_t> heights,
                                  std::uint32_t serial, std::uint32_t* id) {
    return pn_virtual_display_create_modes(widths.data(), heights.data(), widths.size(), serial, id);
  }

  std::shared_ptr<SimDisplayServer> sim;
};

TEST_F(VirtualDisplayBridgeTest, TileDisplayCarriesTheProductIdentityAndModes) {
  EXPECT_TRUE(pn_virtual_display_available());
  std::uint32_t id = 12345;
  pn_virtual_display* handle = createTiles({1920, 1280, 960}, {1080, 720, 540}, 41, &id);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(id, 0u);

  auto descriptor = sim->descriptorOf(id).value();
  EXPECT_EQ(descriptor.name, "Orvanta — Écran TV");
  EXPECT_EQ(descriptor.vendor, 0x504Eu);
  EXPECT_EQ(descriptor.product, 1u);
  EXPECT_EQ(descriptor.serial, 41u);
  // The limit is in pixels, two per point in HiDPI: the largest mode is 1920x1080 points, which
  // gives 3840x2160.
  EXPECT_EQ(descriptor.maxPixelsWide, 3840u);
  EXPECT_EQ(descriptor.maxPixelsHigh, 2160u);
  // The physical size follows from 110 points per inch: 1920 * 25.4 / 110 = 443.345 mm, and 1080
  // gives 249.382 mm.
  EXPECT_NEAR(descriptor.widthMillimetres, 443.345454, 1e-5);
  EXPECT_NEAR(descriptor.heightMillimetres, 249.381818, 1e-5);
  EXPECT_EQ(descriptor.redPrimary, (DisplayPoint{0.64, 0.33}));
  EXPECT_EQ(descriptor.greenPrimary, (DisplayPoint{0.3, 0.6}));
  EXPECT_EQ(descriptor.bluePrimary, (DisplayPoint{0.15, 0.06}));
  EXPECT_EQ(descriptor.whitePoint, (DisplayPoint{0.3127, 0.329}));

  auto settings = sim->settingsOf(id).value();
  EXPECT_TRUE(settings.hiDPI);
  ASSERT_EQ(settings.modes.size(), 3u);
  EXPECT_EQ(settings.modes[1].width, 1280u);
  EXPECT_EQ(settings.modes[1].height, 720u);
  for (const auto& mode : settings.modes) EXPECT_EQ(mode.refreshRate, 60.0);

  auto info = sim->display(id).value();
  EXPECT_EQ(info.vendor, 0x504Eu);
  EXPECT_EQ(info.model, 1u);
  EXPECT_EQ(info.serial, 41u);
  // The display starts in the first mode of the list, so the order passed in matters: 1920 points
  // wide, backed by 3840 pixels.
  EXPECT_EQ(info.mode->pixelWidth, 3840);
  EXPECT_EQ(info.mode->width, 1920);

  // One identity, one display.
  EXPECT_TRUE(pn_virtual_display_identity_active(41));
  // The nonzero start value shows that a refused call writes 0 and does not just leave the
  // variable alone.
  std::uint32_t second = 7;
  EXPECT_EQ(createTiles({1280}, {720}, 41, &second), nullptr);
  EXPECT_EQ(second, 0u);

  // Destroying the handle takes the display offline and frees its serial; a null handle must be
  // accepted too.
  pn_virtual_display_destroy(handle);
  EXPECT_FALSE(sim->display(id));
  EXPECT_FALSE(pn_virtual_display_identity_active(41));
  pn_virtual_display_destroy(nullptr);
}

TEST_F(VirtualDisplayBridgeTest, LargestModesAreCappedAndSizeFollowsTheFirstMode) {
  std::uint32_t id = 0;
  pn_virtual_display* handle = createTiles({1280, 4000}, {720, 2400}, 3, &id);
  ASSERT_NE(handle, nullptr);
  auto descriptor = sim->descriptorOf(id).value();
  // Doubling the 4000x2400 mode would give 8000x4800 pixels, so both limits stop at 7680x4320.
  EXPECT_EQ(descriptor.maxPixelsWide, 7680u);
  EXPECT_EQ(descriptor.maxPixelsHigh, 4320u);
  // The millimetres come from the first mode and not the largest: 1280 * 25.4 / 110 = 295.564.
  EXPECT_NEAR(descriptor.widthMillimetres, 295.563636, 1e-5);
  EXPECT_NEAR(descriptor.heightMillimetres, 166.254545, 1e-5);
  pn_virtual_display_destroy(handle);
}

TEST_F(VirtualDisplayBridgeTest, RefusedTileDisplaysLeaveNothingBehind) {
  // The bad value comes second, after a valid one, so a check of the first mode alone would miss
  // it. 159 and 89 are each one below the smallest accepted value.
  std::uint32_t widths[] = {1280, 1280}, narrow[] = {1280, 159}, heights[] = {720, 720}, low[] = {720, 89};
  struct Case {
    const char* name;
    const std::uint32_t* widths;
    const std::uint32_t* heights;
    std::size_t count;
    std::uint32_t serial;
    bool withOut;
    std::function<void()> prepare;
  } cases[] = {
      {"a width below 160 fails the whole call", narrow, heights, 2, 5, true, nullptr},
      {"a height below 90", widths, low, 2, 5, true, nullptr},
      {"count 0", widths, heights, 0, 5, true, nullptr},
      {"serial 0", widths, heights, 1, 0, true, nullptr},
      {"no out parameter", widths, heights, 1, 5, false, nullptr},
      {"no widths", nullptr, heights, 1, 5, true, nullptr},
      {"no heights", widths, nullptr, 1, 5, true, nullptr},
      {"no virtual displays here", widths, heights, 1, 5, true, [&] { sim->setVirtualDisplaysAvailable(false); }},
      {"settings refused", widths, heights, 1, 5, true,
       [&] {
         // The cases share one simulator and the case before switched virtual displays off.
         // Without this line the call would be refused for that reason and never reach the
         // settings.
         sim->setVirtualDisplaysAvailable(true);
         sim->failNextApplySettings();
       }},
      {"display list unreadable", widths, heights, 1, 5, true, [&] { sim->setListReadable(false); }},
  };
  for (auto& c : cases) {
    if (c.prepare) c.prepare();
    std::uint32_t id = 99;
    EXPECT_EQ(pn_virtual_display_create_modes(c.widths, c.heights, c.count, c.serial, c.withOut ? &id : nullptr),
              nullptr)
        << c.name;
    if (c.withOut) {
      EXPECT_EQ(id, 0u) << c.name;
    }
    // The last case leaves the list unreadable, and displayCount() needs to read it.
    sim->setListReadable(true);
    // The one display left is the one SetUp added, so a half-created display would show up here as
    // a second.
    EXPECT_EQ(displayCount(), 1u) << c.name;
  }
}

// Both ends of the range are tried, 640x360 and 3840x2160 being accepted and one step outside
// being refused. An empty or null name is refused even with a valid size.
TEST_F(VirtualDisplayBridgeTest, PlainDisplayLimitsAndIdentity) {
  struct Case {
    std::uint32_t width, height;
    const char* name;
    bool created;
  } cases[] = {
      {3840, 2160, "Orvanta — Toile TV", true}, {640, 360, "Fausse TV", true},
      {3841, 2160, "Trop large", false},        {1920, 359, "Trop bas", false},
      {639, 360, "Trop étroit", false},         {1920, 1080, "", false},
      {1920, 1080, "\xC3\x28", false},          {1920, 1080, nullptr, false},
  };
  for (const auto& c : cases) {
    std::uint32_t id = 99;
    pn_virtual_display* handle = pn_virtual_display_create_plain(c.width, c.height, 9, 0x504E, 2, c.name, &id);
    EXPECT_EQ(handle != nullptr, c.created) << c.width << "x" << c.height;
    if (!handle) {
      EXPECT_EQ(id, 0u);
      continue;
    }
    auto descriptor = sim->descriptorOf(id).value();
    EXPECT_EQ(descriptor.name, c.name);
    EXPECT_EQ(descriptor.product, 2u);
    // A plain display has one pixel per point, so the limit equals the requested width, where a
    // tile display would have twice that.
    EXPECT_EQ(descriptor.maxPixelsWide, c.width);
    EXPECT_NEAR(descriptor.widthMillimetres, c.width * 25.4 / 110, 1e-9);
    auto settings = sim->settingsOf(id).value();
    EXPECT_FALSE(settings.hiDPI);
    ASSERT_EQ(settings.modes.size(), 1u);
    EXPECT_EQ(settings.modes[0].width, c.width);
    EXPECT_EQ(settings.modes[0].height, c.height);
    EXPECT_TRUE(pn_virtual_display_identity_active_for(0x504E, 2, 9));
    // The short check covers the tile product, 1, so serial 9 under product 2 does not count as
    // taken.
    EXPECT_FALSE(pn_virtual_display_identity_active(9)) << "another product";
    std::uint32_t clash = 5;
    // Size and name differ here, yet the call is refused: vendor, product and serial alone make
    // the identity.
    EXPECT_EQ(pn_virtual_display_create_plain(1920, 1080, 9, 0x504E, 2, "Double", &clash), nullptr);
    EXPECT_EQ(clash, 0u);
    // The next row uses serial 9 again, so it would be refused as a clash if this display were
    // still online.
    pn_virtual_display_destroy(handle);
  }
}

TEST_F(VirtualDisplayBridgeTest, IdentityCheckErrsTowardAClash) {
  // With the list unreadable, nobody can tell whether a serial is taken, and the answer is then
  // yes, so that no duplicate gets created.
  sim->setListReadable(false);
  EXPECT_TRUE(pn_virtual_display_identity_active(5));
  EXPECT_TRUE(pn_virtual_display_identity_active_for(1, 2, 3));
  EXPECT_FALSE(pn_virtual_display_identity_active(0)) << "serial 0 never reads the list";
  EXPECT_FALSE(pn_virtual_display_identity_active_for(1, 2, 0));

  // Having no server at all gives the same cautious answer for the identity, while availability
  // turns false and creation is refused.
  platform::setCurrentDisplayServer(nullptr);
  EXPECT_FALSE(pn_virtual_display_available());
  EXPECT_TRUE(pn_virtual_display_identity_active(5));
  std::uint32_t id = 3, width = 1280, height = 720;
  EXPECT_EQ(pn_virtual_display_create_modes(&width, &height, 1, 5, &id), nullptr);
  EXPECT_EQ(id, 0u);
}

}  // namespace
}  // namespace pelorin
