#pragma once
// Rectangles, sizes and points in double precision, y growing downward, as
// the display server and the picture use them. Values in this subsystem are
// whole numbers computed with integer arithmetic, so == is exact.
#include <algorithm>
#include <cstdint>

namespace pelorin {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const Rect&) const = default;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }

  // The smallest rectangle holding both.
  Rect united(const Rect& other) const {
    double left = std::min(minX(), other.minX());
    double top = std::min(minY(), other.minY());
    double right = std::max(maxX(), other.maxX());
    double bottom = std::max(maxY(), other.maxY());
    return {left, top, right - left, bottom - top};
  }
};

// The even number at or below `value`: picture sizes and offsets are even
// for 4:2:0 chroma.
inline std::int64_t evenFloored(std::int64_t value) { return value & ~std::int64_t{1}; }

}  // namespace pelorin
