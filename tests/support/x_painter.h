#pragma once
// Paints solid rectangles on an X server's root window, for tests and
// benchmarks that capture a screen whose content they know.
#include <cstdint>
#include <string>

struct xcb_connection_t;
struct xcb_screen_t;

namespace pelorin::testing {

class XPainter {
 public:
  explicit XPainter(const std::string& display);
  ~XPainter();
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  bool ok() const;
  // 0xRRGGBB; returns once the server has drawn it.
  void fill(int x, int y, int width, int height, std::uint32_t rgb);

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace pelorin::testing
