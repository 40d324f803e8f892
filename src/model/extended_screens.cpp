/*
 * Works out serials, modes, frames and list matches for the virtual screens of a session, and
 * tracks which displays were reported as added. The mode and frame functions pair screen i with
 * tile i, so the screen list must stay in tile order. The three attachment functions share one set
 * of display numbers and its lock: expectAttachments() or forgetAttached() sets the starting point
 * from which allAttached() then answers.
 */
#include "model/extended_screens.h"

#include <algorithm>
#include <mutex>

#include "displays/display_events.h"
#include "displays/virtual_screen.h"

namespace pelorin::extended_screens {

std::vector<std::uint32_t> serials(std::uint32_t serial, std::int64_t count) {
  std::vector<std::uint32_t> result;
  for (std::int64_t i = 0; i < count; ++i) {
    if (i == 0) {
      result.push_back(serial);
    } else {
      // The tile number goes into the top four bits, which therefore differ between tiles 0 to 15;
      // the last bit is set so that the result is never 0. With serial 0x10, tile 1 gets
      // 0x10000010 | 1 = 0x10000011 and tile 2 gets 0x20000011.
      result.push_back((serial ^ (static_cast<std::uint32_t>(i) << 28)) | 1u);
    }
  }
  return result;
}

std::vector<std::uint32_t> screenNumbers(const std::vector<ExtendedScreen>& screens) {
  std::vector<std::uint32_t> numbers;
  for (const auto& screen : screens) numbers.push_back(screen.id);
  return numbers;
}

std::vector<std::uint32_t> displayNumbers(const std::vector<platform::ShareableDisplay>& displays) {
  std::vector<std::uint32_t> numbers;
  for (const auto& display : displays) numbers.push_back(display.displayID);
  return numbers;
}

std::vector<std::uint32_t> displayNumbers(const std::vector<AirPlayDisplay>& displays) {
  std::vector<std::uint32_t> numbers;
  for (const auto& display : displays) numbers.push_back(display.id);
  return numbers;
}

DisplayArrangement::Modes screenModes(const std::vector<ExtendedScreen>& screens, const TilePlan& plan,
                                      const platform::DisplayModes& modes) {
  DisplayArrangement::Modes result;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    auto mode = VirtualScreen::mode(modes, screens[i].id, plan.raster(static_cast<std::int64_t>(i)));
    if (mode) result[screens[i].id] = *mode;
  }
  return result;
}

std::map<std::uint32_t, Rect> screenFrames(const std::vector<ExtendedScreen>& screens,
                                           const std::map<std::int64_t, Rect>& frames) {
  return displayFrames(screenNumbers(screens), [&](std::size_t i, std::uint32_t) -> std::optional<Rect> {
    auto frame = frames.find(static_cast<std::int64_t>(i));
    if (frame == frames.end()) return std::nullopt;
    return frame->second;
  });
}

std::map<std::uint32_t, Rect> displayFrames(
    const std::vector<std::uint32_t>& displayIDs,
    const std::function<std::optional<Rect>(std::size_t index, std::uint32_t displayID)>& rule) {
  std::map<std::uint32_t, Rect> result;
  for (std::size_t i = 0; i < displayIDs.size(); ++i) {
    // The rule sees every position, but a number that occurs twice keeps the rectangle of its last
    // accepted position.
    if (auto rect = rule(i, displayIDs[i])) result[displayIDs[i]] = *rect;
  }
  return result;
}

bool showsRaster(const std::optional<platform::DisplayMode>& mode, const VirtualScreen::Raster& raster) {
  // Pixels alone are not enough: a HiDPI raster 3840 pixels wide needs a mode of 1920 points, and
  // a 3840-point mode with the same pixels is refused.
  const VirtualScreen::PointSize points = VirtualScreen::points(raster);
  return mode && mode->pixelWidth == raster.width && mode->pixelHeight == raster.height &&
         mode->width == points.width && mode->height == points.height;
}

std::vector<platform::ShareableDisplay> listedScreens(const std::vector<ExtendedScreen>& screens,
                                                      const std::vector<platform::ShareableDisplay>& displays) {
  std::vector<platform::ShareableDisplay> found;
  for (const auto& screen : screens) {
    auto listed = std::find_if(displays.begin(), displays.end(),
                               [&](const platform::ShareableDisplay& d) { return d.displayID == screen.id; });
    if (listed != displays.end()) found.push_back(*listed);
  }
  return found;
}

bool allAttached(const std::vector<std::uint32_t>& ids) {
  DisplayEvents& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  // One lock spans the whole check, so the answer describes a single moment. An empty list answers
  // true.
  return std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return events.attachedIDs.count(id) != 0; });
}

void forgetAttached(const std::vector<std::uint32_t>& ids) {
  DisplayEvents& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  for (std::uint32_t id : ids) events.attachedIDs.erase(id);
}

void expectAttachments(const std::vector<ExtendedScreen>& screens) {
  DisplayEvents& events = DisplayEvents::shared();
  std::lock_guard guard(events.lock);
  for (const auto& screen : screens) {
    // Both branches matter when a number is used again: an old report left in the set would make
    // allAttached() answer true before the new screen is there.
    if (screen.listedBeforeAnswer) {
      events.attachedIDs.insert(screen.id);
    } else {
      events.attachedIDs.erase(screen.id);
    }
  }
}

}  // namespace pelorin::extended_screens
