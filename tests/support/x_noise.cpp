/*
 * Paints grey noise on the root window from a small pseudo-random generator whose state is one
 * seed. A step saves the seed it starts from, fills bands of rows with 8×8 blocks and sends each
 * band as one image. Repainting goes back to the saved seed, so it yields the same picture, and
 * the step after it continues with a new one.
 */
#include "support/x_noise.h"

#include <xcb/xcb.h>

#include <algorithm>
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

void XNoisePainter::repaint() {
  seed_ = lastSeed_;
  step();
}

void XNoisePainter::step() {
  lastSeed_ = seed_;
  // As few requests as the server takes (each is drawn at once, so a grab
  // sees whole pictures when one request carries it), in bands of 8 rows.
  const std::size_t rowBytes = std::size_t(width_) * 4;
  // The server gives its limit in units of four bytes; 64 bytes stay free for the request's
  // header.
  const std::size_t largest = std::size_t(xcb_get_maximum_request_length(connection_)) * 4 - 64;
  // Whole blocks only, so no block is split between bands: with 262076 bytes and 4000 per row, 65
  // rows fit and 64 are sent.
  const int bandRows = int(std::max<std::size_t>(8, largest / rowBytes / 8 * 8));
  std::vector<std::uint32_t> pixels;
  for (int top = 0; top < height_; top += bandRows) {
    const int rows = std::min(bandRows, height_ - top);
    pixels.assign(std::size_t(width_) * std::size_t(rows), 0);
    for (int blockTop = 0; blockTop < rows; blockTop += 8) {
      for (int x = 0; x < width_; ++x) {
        // One new value per block, as the inner loop copies it down up to 8 rows; the unsigned
        // product may wrap.
        if (x % 8 == 0) seed_ = seed_ * 1103515245u + 12345u;
        const std::uint32_t grey = (seed_ >> 16) & 0xFF;
        for (int row = blockTop; row < std::min(blockTop + 8, rows); ++row) {
          pixels[std::size_t(row) * std::size_t(width_) + std::size_t(x)] = grey * 0x010101;
        }
      }
    }
    xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, std::uint16_t(width_), std::uint16_t(rows), 0,
                  std::int16_t(top), 0, 24, std::uint32_t(pixels.size() * 4),
                  reinterpret_cast<const std::uint8_t*>(pixels.data()));
  }
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));  // a round trip
}

}  // namespace pelorin::testing
