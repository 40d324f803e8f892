#pragma once
// The virtual screens of a session and the list computations of their start:
// plain maps over screens, shareable displays and tile frames.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "airplay/airplay.h"
#include "displays/display_arrangement.h"
#include "displays/geometry.h"
#include "displays/tile_plan.h"
#include "displays/virtual_display_bridge.h"
#include "displays/virtual_screen.h"
#include "platform/capture/capture_service.h"
#include "platform/display/display_modes.h"

namespace pelorin {

// Owns one virtual display: it goes away with the handle.
struct VirtualDisplayRelease {
  void operator()(pn_virtual_display* display) const { pn_virtual_display_destroy(display); }
};
using VirtualDisplayHandle = std::unique_ptr<pn_virtual_display, VirtualDisplayRelease>;

// One screen of a session, in tile order; the handle is owned elsewhere.
struct ExtendedScreen {
  pn_virtual_display* handle = nullptr;
  std::uint32_t id = 0;
  // Made while the start waited: the system answered only once it listed
  // the screen, so its added report came before the answer.
  bool listedBeforeAnswer = false;
  bool operator==(const ExtendedScreen&) const = default;
};

namespace extended_screens {

// Tile 0 keeps the profile's serial; tile i uses (serial ^ (i << 28)) | 1, so
// every tile's display has an identity of its own.
std::vector<std::uint32_t> serials(std::uint32_t serial, std::int64_t count);

std::vector<std::uint32_t> screenNumbers(const std::vector<ExtendedScreen>& screens);
std::vector<std::uint32_t> displayNumbers(const std::vector<platform::ShareableDisplay>& displays);
std::vector<std::uint32_t> displayNumbers(const std::vector<AirPlayDisplay>& displays);
// Screen i's number → its mode for tile i's raster; screens without one are left out.
DisplayArrangement::Modes screenModes(const std::vector<ExtendedScreen>& screens, const TilePlan& plan,
                                      const platform::DisplayModes& modes);
// Screen i's number → frames[i]; screens without a frame are left out.
std::map<std::uint32_t, Rect> screenFrames(const std::vector<ExtendedScreen>& screens,
                                           const std::map<std::int64_t, Rect>& frames);
// Display i's number → rule(i, number); entries without a rectangle are left out.
std::map<std::uint32_t, Rect> displayFrames(
    const std::vector<std::uint32_t>& displayIDs,
    const std::function<std::optional<Rect>(std::size_t index, std::uint32_t displayID)>& rule);
// Whether a display's mode has the raster's pixel size and the point size
// that goes with it (half of it for HiDPI).
bool showsRaster(const std::optional<platform::DisplayMode>& mode, const VirtualScreen::Raster& raster);
// For each screen in order, the first shareable display of the same number;
// screens not listed are left out.
std::vector<platform::ShareableDisplay> listedScreens(const std::vector<ExtendedScreen>& screens,
                                                      const std::vector<platform::ShareableDisplay>& displays);
// Under the display events' lock: whether every display was reported as
// added, and forgetting those reports so that only later ones count.
bool allAttached(const std::vector<std::uint32_t>& ids);
void forgetAttached(const std::vector<std::uint32_t>& ids);
// Readies those reports for new screens: a screen the system answered for at
// once is reported later, so an earlier report of its number is forgotten;
// one listed before the answer counts as reported.
void expectAttachments(const std::vector<ExtendedScreen>& screens);

}  // namespace extended_screens
}  // namespace pelorin
