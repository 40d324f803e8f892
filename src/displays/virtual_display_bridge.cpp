/*
 * Makes virtual displays for C callers and turns exceptions into null handles or plain answers.
 * Tile requests first have their sizes checked and described by describeTile, then serverForTile
 * looks for a capable server and a free identity, and only then is a display created; plain
 * displays go through like checks with the caller's own identity. The synchronous calls finish in
 * makeDisplay, while the async one returns a handle early and reports the id through a callback.
 * Serials of async creations are shared state that serialIsInUse reads; it has no lock, so calls
 * must stay on one thread.
 */
#include "displays/virtual_display_bridge.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/display/display_server.h"

// Sole owner of the display: deleting the handle releases the display too.
struct pn_virtual_display {
  std::unique_ptr<pelorin::platform::VirtualDisplay> display;
};

namespace {

using namespace pelorin::platform;

constexpr std::uint32_t kVendor = 0x504E;
constexpr std::uint32_t kTileProduct = 1;
constexpr double kRefreshRate = 60.0;
constexpr double kDotsPerInch = 110.0;
constexpr char kTileName[] = "Orvanta — Écran TV";

// Identities of tile displays still being made (main thread).
std::multiset<std::uint32_t>& tilesOnTheirWay() {
  static std::multiset<std::uint32_t> serials;
  return serials;
}

// The identity check errs toward a clash: an unreadable list counts as one.
bool serialIsInUse(std::uint32_t vendor, std::uint32_t product, std::uint32_t serial) {
  // The set holds bare serials, so it can only answer for the tile vendor and product. It is asked
  // first because a display on its way may not be in the online list yet.
  if (vendor == kVendor && product == kTileProduct && tilesOnTheirWay().count(serial)) return true;
  auto server = currentDisplayServer();
  if (!server) return true;
  auto ids = server->onlineDisplays();
  if (!ids) return true;
  for (DisplayId id : *ids) {
    // A single display whose details cannot be read is passed over; only a missing server or list
    // counts as a clash.
    auto info = server->display(id);
    if (info && info->vendor == vendor && info->model == product && info->serial == serial) return true;
  }
  return false;
}

void fillCommon(VirtualDisplayDescriptor& descriptor, double width, double height) {
  // The physical size follows from 110 dots per inch: 1920 × 1080 gives about 443 × 249 mm.
  descriptor.widthMillimetres = width * 25.4 / kDotsPerInch;
  descriptor.heightMillimetres = height * 25.4 / kDotsPerInch;
  // These are the sRGB primaries, with the D65 white point below.
  descriptor.redPrimary = {0.64, 0.33};
  descriptor.greenPrimary = {0.3, 0.6};
  descriptor.bluePrimary = {0.15, 0.06};
  descriptor.whitePoint = {0.3127, 0.329};
}

VirtualDisplaySettings settingsFor(std::uint32_t width, std::uint32_t height, bool hiDPI) {
  // A HiDPI mode is given in points, half the pixels on each axis: 3840 × 2160 becomes 1920 ×
  // 1080. A plain mode keeps its size.
  unsigned shift = hiDPI ? 1 : 0;
  return {hiDPI, 0, {{width >> shift, height >> shift, kRefreshRate}}};
}

// Makes the display, applies the settings and hands out a handle; the display
// is released again on any failure.
pn_virtual_display* makeDisplay(DisplayServer& server, const VirtualDisplayDescriptor& descriptor,
                                const VirtualDisplaySettings& settings, std::uint32_t* outID) {
  auto display = server.createVirtualDisplay(descriptor);
  if (!display || !display->applySettings(settings)) return nullptr;
  DisplayId id = display->displayId();
  if (id == 0) return nullptr;
  // The id is written only once the handle exists, so a failure before that leaves the caller's 0
  // in place.
  auto* handle = new pn_virtual_display{std::move(display)};
  *outID = id;
  return handle;
}

// A tile display's identity and modes; false when the sizes are not usable.
bool describeTile(const uint32_t* widths, const uint32_t* heights, size_t count, uint32_t serial,
                  VirtualDisplayDescriptor& descriptor, VirtualDisplaySettings& settings) {
  // Serial 0 is refused because the identity query answers false for it, so such a display could
  // never be found again.
  if (!widths || !heights || count == 0 || serial == 0) return false;
  settings = {true, 0, {}};
  std::uint64_t widest = 0, highest = 0;
  for (size_t i = 0; i < count; ++i) {
    // One size below 160 × 90 refuses the whole list instead of being skipped, so mode indexes
    // keep matching the caller's arrays.
    if (widths[i] < 160 || heights[i] < 90) return false;
    settings.modes.push_back({widths[i], heights[i], kRefreshRate});
    // Sizes are in points at two pixels each, and the two maxima may come from different modes:
    // 1920 × 1080 with 1280 × 1440 gives 3840 × 2880. The 64-bit product cannot overflow for a
    // 32-bit width.
    widest = std::max<std::uint64_t>(widest, 2ull * widths[i]);
    highest = std::max<std::uint64_t>(highest, 2ull * heights[i]);
  }
  descriptor = {};
  descriptor.name = kTileName;
  descriptor.vendor = kVendor;
  descriptor.product = kTileProduct;
  descriptor.serial = serial;
  // The cap also makes the narrowing to 32 bits lossless.
  descriptor.maxPixelsWide = static_cast<std::uint32_t>(std::min<std::uint64_t>(widest, 7680));
  descriptor.maxPixelsHigh = static_cast<std::uint32_t>(std::min<std::uint64_t>(highest, 4320));
  // The first size is the preferred one, so the physical size is right for that mode at 110 points
  // per inch.
  fillCommon(descriptor, widths[0], heights[0]);
  return true;
}

// The server for a new tile display, when it can make one with this serial.
std::shared_ptr<DisplayServer> serverForTile(uint32_t serial) {
  auto server = currentDisplayServer();
  if (!server || !server->virtualDisplaysAvailable()) return nullptr;
  if (serialIsInUse(kVendor, kTileProduct, serial)) return nullptr;
  return server;
}

}  // namespace

extern "C" {

bool pn_virtual_display_available(void) {
  try {
    auto server = currentDisplayServer();
    return server && server->virtualDisplaysAvailable();
  } catch (...) {
    return false;
  }
}

bool pn_virtual_display_identity_active_for(uint32_t vendor, uint32_t product, uint32_t serial) {
  if (serial == 0) return false;
  try {
    return serialIsInUse(vendor, product, serial);
  } catch (...) {
    // An exception errs the same way as an unreadable list and counts as a clash.
    return true;
  }
}

bool pn_virtual_display_identity_active(uint32_t serial) {
  return pn_virtual_display_identity_active_for(kVendor, kTileProduct, serial);
}

pn_virtual_display* pn_virtual_display_create_modes(const uint32_t* widths, const uint32_t* heights,
                                                    size_t count, uint32_t serial,
                                                    uint32_t* out_display_id) {
  // Cleared before the other checks, so the early returns below leave 0 behind.
  if (out_display_id) *out_display_id = 0;
  if (!out_display_id) return nullptr;
  try {
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    if (!describeTile(widths, heights, count, serial, descriptor, settings)) return nullptr;
    auto server = serverForTile(serial);
    if (!server) return nullptr;
    return makeDisplay(*server, descriptor, settings, out_display_id);
  } catch (...) {
    *out_display_id = 0;
    return nullptr;
  }
}

pn_virtual_display* pn_virtual_display_create_modes_async(const uint32_t* widths, const uint32_t* heights,
                                                          size_t count, size_t stream_start, uint32_t serial,
                                                          pn_virtual_display_online done, void* context) {
  if (!done) return nullptr;
  std::unique_ptr<pn_virtual_display> handle;
  try {
    VirtualDisplayDescriptor descriptor;
    VirtualDisplaySettings settings;
    // The start mode is an index into the size list: with three sizes, 0 to 2 are accepted.
    if (!describeTile(widths, heights, count, serial, descriptor, settings) || stream_start >= count) return nullptr;
    settings.streamStartMode = stream_start;
    auto server = serverForTile(serial);
    if (!server) return nullptr;
    handle.reset(new pn_virtual_display{server->createVirtualDisplay(descriptor)});
    if (!handle->display) return nullptr;
    // Must come before bringOnline(), whose callback may run inside the call: an entry added
    // afterwards would never be erased, and the serial would stay in use.
    tilesOnTheirWay().insert(serial);
    // Called once, perhaps before bringOnline() returns, perhaps after the
    // handle is gone.
    handle->display->bringOnline(settings, [serial, done, context](DisplayId id) {
      auto& onTheirWay = tilesOnTheirWay();
      // Erasing through the iterator removes one entry, not all equal ones. It happens before done
      // runs, so a caller that asks for the same serial from there is not stopped by this entry.
      if (auto it = onTheirWay.find(serial); it != onTheirWay.end()) onTheirWay.erase(it);
      done(context, id);
    });
    return handle.release();
  } catch (...) {
    return nullptr;
  }
}

pn_virtual_display* pn_virtual_display_create_plain(uint32_t width, uint32_t height, uint32_t serial,
                                                    uint32_t vendor, uint32_t product,
                                                    const char* name, uint32_t* out_display_id) {
  if (out_display_id) *out_display_id = 0;
  if (!out_display_id || !name || serial == 0) return nullptr;
  if (width < 640 || width > 3840 || height < 360 || height > 2160) return nullptr;
  try {
    auto server = currentDisplayServer();
    if (!server || !server->virtualDisplaysAvailable()) return nullptr;
    // The caller's vendor and product are checked, so the same serial under another product is no
    // clash.
    if (serialIsInUse(vendor, product, serial)) return nullptr;
    std::string text(name);
    if (text.empty() || !pelorin::base::isValidUtf8(text)) return nullptr;
    VirtualDisplayDescriptor descriptor;
    descriptor.name = text;
    descriptor.vendor = vendor;
    descriptor.product = product;
    descriptor.serial = serial;
    // One pixel per point here, so the maximum is the mode's own size, without the doubling used
    // for tiles.
    descriptor.maxPixelsWide = width;
    descriptor.maxPixelsHigh = height;
    fillCommon(descriptor, width, height);
    return makeDisplay(*server, descriptor, settingsFor(width, height, false), out_display_id);
  } catch (...) {
    *out_display_id = 0;
    return nullptr;
  }
}

void pn_virtual_display_destroy(pn_virtual_display* handle) {
  try {
    delete handle;
  } catch (...) {
  }
}

}  // extern "C"
