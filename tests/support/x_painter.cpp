/*
 * Draws filled rectangles on the root window of the first screen. A failed connection leaves the
 * screen pointer null, and drawing then does nothing.
 */
#include "support/x_painter.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace pelorin::testing {

XPainter::XPainter(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
  if (!xcb_connection_has_error(c_)) screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
}

// xcb_connect returns an object even on failure, and that one has to be released too.
XPainter::~XPainter() { xcb_disconnect(c_); }

bool XPainter::ok() const { return screen_ != nullptr; }

void XPainter::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  if (!screen_) return;
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  // The colour goes in as a raw pixel value, which fits a root visual laid out as 0xRRGGBB.
  xcb_create_gc(c_, gc, screen_->root, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t rect{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &rect);
  xcb_free_gc(c_, gc);
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip
}

}  // namespace pelorin::testing
