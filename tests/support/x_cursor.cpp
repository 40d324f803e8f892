/*
 * Turns rows of text into a two-colour X cursor and sets it on the root window. The text becomes
 * two one-bit bitmaps, one for colour and one for shape, which are uploaded as pixmaps and
 * combined into a cursor. The connection must outlive the use of the cursor, and its id is kept so
 * that the next call can release it. The same text can be turned into the pixels a capture should
 * show.
 */
#include "support/x_cursor.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace pelorin::testing {

XCursorClient::XCursorClient(const std::string& display) {
  connection_ = xcb_connect(display.c_str(), nullptr);
}

XCursorClient::~XCursorClient() {
  if (connection_) xcb_disconnect(connection_);
}

bool XCursorClient::connected() const { return connection_ && !xcb_connection_has_error(connection_); }

bool XCursorClient::setRootCursor(const std::vector<std::string>& rows, int hotX, int hotY) {
  // The first row sets the width for all rows, and 32 pixels are what the four bytes reserved per
  // row can hold.
  if (!connected() || rows.empty() || rows[0].empty() || rows[0].size() > 32) return false;
  const auto width = static_cast<std::uint16_t>(rows[0].size());
  const auto height = static_cast<std::uint16_t>(rows.size());
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  // One 32-bit scanline unit per row, bits in the server's order.
  std::vector<std::uint8_t> source(height * 4u), mask(height * 4u);
  for (std::size_t y = 0; y < height; ++y) {
    // A row shorter than the first leaves its missing pixels transparent; a longer one is cut.
    for (std::size_t x = 0; x < width && x < rows[y].size(); ++x) {
      // Pixel 10 lies in byte 1: bit 2 when the server counts from the low bit, bit 5 otherwise.
      std::size_t bit = setup->bitmap_format_bit_order == XCB_IMAGE_ORDER_LSB_FIRST ? x % 8 : 7 - x % 8;
      if (rows[y][x] == '#') source[y * 4 + x / 8] |= 1u << bit;
      // The mask decides what shows at all: '.' sets only this bit and comes out white, '#' sets
      // both and comes out black, a space sets neither.
      if (rows[y][x] != ' ') mask[y * 4 + x / 8] |= 1u << bit;
    }
  }
  xcb_pixmap_t sourcePixmap = xcb_generate_id(connection_), maskPixmap = xcb_generate_id(connection_);
  xcb_create_pixmap(connection_, 1, sourcePixmap, root, width, height);
  xcb_create_pixmap(connection_, 1, maskPixmap, root, width, height);
  xcb_gcontext_t gc = xcb_generate_id(connection_);
  xcb_create_gc(connection_, gc, sourcePixmap, 0, nullptr);
  xcb_put_image(connection_, XCB_IMAGE_FORMAT_XY_PIXMAP, sourcePixmap, gc, width, height, 0, 0, 0, 1,
                static_cast<std::uint32_t>(source.size()), source.data());
  xcb_put_image(connection_, XCB_IMAGE_FORMAT_XY_PIXMAP, maskPixmap, gc, width, height, 0, 0, 0, 1,
                static_cast<std::uint32_t>(mask.size()), mask.data());
  xcb_cursor_t cursor = xcb_generate_id(connection_);
  // Set bits draw black, clear bits white.
  xcb_create_cursor(connection_, cursor, sourcePixmap, maskPixmap, 0, 0, 0, 0xffff, 0xffff, 0xffff,
                    static_cast<std::uint16_t>(hotX), static_cast<std::uint16_t>(hotY));
  xcb_change_window_attributes(connection_, root, XCB_CW_CURSOR, &cursor);
  xcb_free_gc(connection_, gc);
  xcb_free_pixmap(connection_, sourcePixmap);
  xcb_free_pixmap(connection_, maskPixmap);
  // The old cursor goes only after the root window has the new one.
  if (cursor_) xcb_free_cursor(connection_, cursor_);
  cursor_ = cursor;
  // A round trip: everything above has been applied when it returns.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return connected();
}

std::vector<std::uint32_t> XCursorClient::expectedPixels(const std::vector<std::string>& rows) {
  std::vector<std::uint32_t> pixels;
  for (const auto& row : rows)
    for (char c : row) pixels.push_back(c == '#' ? 0xff000000u : c == '.' ? 0xffffffffu : 0u);
  return pixels;
}

}  // namespace pelorin::testing
