/*
 * Paints straight onto the root window of an X server, so a capture of that screen finds a new
 * picture after each step. A step fills the whole background first, then the block over it.
 */
#pragma once
// Moving content for a session's X server.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace pelorin::testing {

// A block that moves over a background changing shade, one step per call.
class MovingBlock {
 public:
  explicit MovingBlock(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~MovingBlock() { xcb_disconnect(c_); }
  void step() {
    paint(0, 0, 1280, 720, 0x101830 + static_cast<std::uint32_t>(n_ % 16) * 0x040404);
    // The remainders keep the block inside the picture: x is at most 1159, and 1159 + 120 = 1279.
    paint((n_ * 37) % 1160, (n_ * 23) % 620, 120, 100, 0x30E050);
    // The server answers this after the earlier requests, so the picture is painted when step()
    // returns.
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    ++n_;
  }

 private:
  void paint(int x, int y, int width, int height, std::uint32_t pixel) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, screen_->root, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                            static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
    xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &r);
    xcb_free_gc(c_, gc);
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  int n_ = 0;
};

}  // namespace pelorin::testing
