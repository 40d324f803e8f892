#pragma once
// The 19 hand-drawn icon kinds and their geometry, drawn with the seeded pen.
#include <QPainterPath>
#include <QRectF>
#include <cstdint>
#include <optional>

namespace pelorin::kit {

enum class Doodle : int {
  tv = 0,
  laptop = 1,
  window = 2,
  extend = 3,
  refresh = 4,
  check = 5,
  play = 6,
  stop = 7,
  sliders = 8,
  waves = 9,
  lock = 10,
  warning = 11,
  loop = 12,
  cross = 13,
  chevron = 14,
  openWindow = 15,
  bolt = 16,
  pencil = 17,
  clapper = 18,
};

inline constexpr int kDoodleCount = 19;

// The kind of a raw value 0 … 18; none otherwise.
std::optional<Doodle> doodleFromRawValue(int rawValue);
inline int rawValue(Doodle kind) { return static_cast<int>(kind); }

// The icon drawn into `rect`: a pen with seed + raw value × 31 (wrapping)
// makes the kind's strokes in order; dots are plain circles of 0.035 × the
// shorter side, neither wobbled nor counted as strokes.
QPainterPath path(Doodle kind, const QRectF& rect, std::int64_t seed);

struct DoodleShape {
  Doodle kind = Doodle::tv;
  std::int64_t seed = 0;

  QPainterPath path(const QRectF& rect) const { return kit::path(kind, rect, seed); }
};

}  // namespace pelorin::kit
