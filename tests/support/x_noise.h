#pragma once
// Moving content for captures on a test X server: a client of its own paints
// the root window's top-left `width` × `height` with 8×8 blocks of
// pseudo-random grey, new on every step, which no encoder can shrink below
// its rate.
#include <cstdint>
#include <string>

struct xcb_connection_t;

namespace pelorin::testing {

class XNoisePainter {
 public:
  XNoisePainter(const std::string& display, int width, int height);
  ~XNoisePainter();
  XNoisePainter(const XNoisePainter&) = delete;
  XNoisePainter& operator=(const XNoisePainter&) = delete;

  // Paints the next picture; returns once the server has it.
  void step();
  // Paints the last picture again (the screen is damaged, nothing changes).
  void repaint();

 private:
  int width_, height_;
  xcb_connection_t* connection_;
  std::uint32_t root_ = 0;
  std::uint32_t gc_ = 0;
  std::uint32_t seed_ = 1;
  std::uint32_t lastSeed_ = 1;
};

}  // namespace pelorin::testing
