#pragma once
// An overlay on scripted peers: a sim pointer, a sim display server, a
// virtual main queue and a clock that moves only when the test says so.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/virtual_main_queue.h"
#include "capture/cursor_overlay.h"
#include "platform/display/sim/sim_display_server.h"
#include "platform/pointer/sim/sim_pointer_source.h"
#include "platform/video/picture.h"

namespace pelorin::testing {

// Rows of '#' (opaque black), 'w' (opaque white), 'r' (opaque red),
// 'h' (black at half opacity) and ' ' (transparent).
inline std::vector<std::uint32_t> pointerPixels(const std::vector<std::string>& rows) {
  std::vector<std::uint32_t> pixels;
  for (const auto& row : rows) {
    for (char c : row) {
      switch (c) {
        case '#': pixels.push_back(0xff000000u); break;
        case 'w': pixels.push_back(0xffffffffu); break;
        case 'r': pixels.push_back(0xffff0000u); break;
        case 'h': pixels.push_back(0x80000000u); break;
        default: pixels.push_back(0u); break;
      }
    }
  }
  return pixels;
}

inline platform::PointerImage pointerImage(const std::vector<std::string>& rows, platform::DisplayPoint hotSpot,
                                           std::uint64_t serial = 0) {
  return *platform::PointerImage::make(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), hotSpot,
                                       pointerPixels(rows), serial);
}

// One sample of an NV12 picture: the luma at (x, y), the chroma of block (bx, by).
inline int luma(const video::Picture& p, int x, int y) { return p.plane(0)[y * p.stride(0) + x]; }
inline int cb(const video::Picture& p, int bx, int by) { return p.plane(1)[by * p.stride(1) + 2 * bx]; }
inline int cr(const video::Picture& p, int bx, int by) { return p.plane(1)[by * p.stride(1) + 2 * bx + 1]; }

struct OverlayFixture {
  base::VirtualMainQueue queue;
  std::shared_ptr<platform::SimDisplayServer> displays = std::make_shared<platform::SimDisplayServer>();
  std::shared_ptr<platform::SimPointerSource> pointer = std::make_shared<platform::SimPointerSource>();
  std::atomic<std::uint64_t> clock{1'000'000'000'000};
  std::shared_ptr<CursorOverlay> overlay =
      CursorOverlay::make({pointer, displays, &queue, [this] { return clock.load(); }});

  platform::DisplayId addDisplay(double x, double y, std::int64_t width, std::int64_t height) {
    platform::SimDisplayPlug plug;
    plug.name = "Écran " + std::to_string(x) + "," + std::to_string(y);
    plug.origin = {x, y};
    plug.modes = {platform::DisplayMode{1, width, height, width, height, 60}};
    return displays->addDisplay(plug);
  }
  void advance(std::uint64_t ns) { clock += ns; }
  // Lets the queued layer preparation finish.
  static void settle() { CursorOverlay::renderQueue().waitUntilIdle(); }
};

}  // namespace pelorin::testing
