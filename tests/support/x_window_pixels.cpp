/*
 * Reads the contents of one X window as RGB values through a connection of its own. It redirects
 * the window with the Composite extension, fetches its image and decodes each pixel with the masks
 * of the window's visual and the server's byte order and padding. A step that fails puts a reason
 * in whyNot and returns nothing. Replies and the connection are released by smart pointers on each
 * of these ways out.
 */
#include "support/x_window_pixels.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace pelorin::testing {
namespace {

// xcb allocates replies and errors with malloc, so they need free() and not delete.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply may be wrapped too: it tests as false and nothing is freed.
template <typename T>
Reply<T> reply(T* r) {
  return Reply<T>(r, &std::free);
}

// Visuals are nested in depths and depths in screens, so all three levels are searched; null when
// the id is not listed.
const xcb_visualtype_t* findVisual(const xcb_setup_t* setup, xcb_visualid_t id) {
  for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens)) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem; xcb_depth_next(&depths)) {
      for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id == id) return visuals.data;
      }
    }
  }
  return nullptr;
}

// The depth counts the bits that carry colour, not the storage: depth 24 commonly takes 32 bits
// per pixel. An unlisted depth gives 0, which the caller rejects.
int bitsPerPixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
    if (formats.data->depth == depth) return formats.data->bits_per_pixel;
  }
  return 0;
}

// Mask 0xFF00 on 0x123456 gives shift 8 and the value 0x34, so 52. A ten-bit channel at 512
// becomes 512 * 255 / 1023 = 127. An empty mask gives 0.
int channel(std::uint32_t value, std::uint32_t mask) {
  int shift = 0;
  while (mask && !(mask & 1)) mask >>= 1, ++shift;
  // Scaled to 0 … 255 whatever the channel's width.
  return mask ? static_cast<int>(((value >> shift) & mask) * 255 / mask) : 0;
}

}  // namespace

std::optional<WindowPixels> readRedirectedWindow(const std::string& display, std::uint32_t window, std::string& whyNot) {
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(display.c_str(), nullptr),
                                                                           &xcb_disconnect);
  xcb_connection_t* c = connection.get();
  if (xcb_connection_has_error(c)) {
    whyNot = "no connection to " + display;
    return std::nullopt;
  }
  // Composite wants the version agreed before its other requests, so this is more than a test for
  // its presence.
  if (!reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr))) {
    whyNot = "the X server has no Composite extension";
    return std::nullopt;
  }
  const auto attributes = reply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  const auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  const xcb_visualtype_t* visual = attributes ? findVisual(xcb_get_setup(c), attributes->visual) : nullptr;
  if (!geometry || !visual) {
    whyNot = "no window " + std::to_string(window);
    return std::nullopt;
  }
  // Held for this connection's life: the server drops it when we leave.
  if (auto error = reply(xcb_request_check(
          c, xcb_composite_redirect_window_checked(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC)))) {
    whyNot = "the server refuses to redirect the window (X error " + std::to_string(error->error_code) + ")";
    return std::nullopt;
  }
  xcb_generic_error_t* error = nullptr;
  // While redirected, the window has storage of its own, so parts covered by other windows can be
  // read as well. A window that is not viewable gives an error here.
  const auto image = reply(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u), &error));
  if (!image) {
    whyNot = "the server refuses to read the window (X error " + std::to_string(error ? error->error_code : 0) + ")";
    std::free(error);
    return std::nullopt;
  }
  const int bits = bitsPerPixel(xcb_get_setup(c), image->depth);
  if (bits != 24 && bits != 32) {
    whyNot = "pixels of " + std::to_string(bits) + " bits";
    return std::nullopt;
  }
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(bits / 8);
  // Rows are padded to the server's scanline unit.
  const xcb_setup_t* setup = xcb_get_setup(c);
  const std::uint32_t pad = setup->bitmap_format_scanline_pad / 8;
  // Rounded up to whole units: 101 pixels of 3 bytes are 303 bytes, which a 4-byte unit makes 304.
  const std::uint32_t rowBytes = (geometry->width * pixelBytes + pad - 1) / pad * pad;
  const bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const std::uint8_t* data = xcb_get_image_data(image.get());
  // The loops below index by this size, so a shorter reply would be read past its end.
  if (static_cast<std::uint32_t>(xcb_get_image_data_length(image.get())) < rowBytes * geometry->height) {
    whyNot = "a short image";
    return std::nullopt;
  }
  WindowPixels pixels{geometry->width, geometry->height, {}};
  pixels.rgb.reserve(static_cast<std::size_t>(geometry->width) * geometry->height);
  for (int y = 0; y < geometry->height; ++y) {
    for (int x = 0; x < geometry->width; ++x) {
      const std::uint8_t* p = data + rowBytes * y + pixelBytes * x;
      std::uint32_t v = 0;
      // The bytes 56 34 12 00 give 0x00123456 when the lowest comes first; the other order expects
      // them as 00 12 34 56.
      for (std::uint32_t i = 0; i < pixelBytes; ++i) v |= std::uint32_t{p[i]} << 8 * (lsbFirst ? i : pixelBytes - 1 - i);
      // The masks pick out the channels, so padding bits in a 32-bit pixel have no effect.
      pixels.rgb.push_back({channel(v, visual->red_mask), channel(v, visual->green_mask), channel(v, visual->blue_mask)});
    }
  }
  return pixels;
}

}  // namespace pelorin::testing
