#include "support/x_noise.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace pelorin::testing {

XNoisePainter::XNoisePainter(const std::string& display, int width, int height)
    : width_(width), height_(height), connection_(xcb_connect(display.c_str(), nullptr)) {
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  gc_ = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc_, root_, 0, nullptr);
}

XNoisePainter::~XNoisePainter() {
  xcb_free_gc(connection_, gc_);
  xcb_disconnect(connection_);
}

void XNoisePainter::step() {
  // One band of 8 rows per request keeps each request small.
  std::vector<std::uint32_t> pixels(std::size_t(width_) * 8);
  for (int top = 0; top < height_; top += 8) {
    for (int x = 0; x < width_; ++x) {
      if (x % 8 == 0) seed_ = seed_ * 1103515245u + 12345u;
      const std::uint32_t grey = (seed_ >> 16) & 0xFF;
      for (int row = 0; row < 8; ++row) pixels[std::size_t(row * width_ + x)] = grey * 0x010101;
    }
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, std::uint16_t(width_), 8, 0,
                  std::int16_t(top), 0, 24, std::uint32_t(pixels.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
  }
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // a round trip
}

}  // namespace pelorin::testing
