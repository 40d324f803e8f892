/*
 * Converts and compares media times as exact integer fractions, forming each product in 128 bits
 * before it is rounded or compared; only seconds() leaves integer arithmetic.
 */
#include "base/media_time.h"

#include <limits>

namespace pelorin::base {
namespace {

using Int128 = __int128;

// value × to ÷ from, rounded half away from zero (from > 0, to > 0):
// ⌊(2|p| + from) ÷ 2 from⌋ holds for odd timescales too.
Int128 scale(std::int64_t value, std::int32_t from, std::int32_t to) {
  const Int128 product = static_cast<Int128>(value) * to;
  const Int128 magnitude = product < 0 ? -product : product;
  // Rounding works on the magnitude because integer division truncates toward zero. 3 at timescale
  // 2 taken to 1 gives (6 + 2) / 4 = 2, and -3 gives -2.
  const Int128 rounded = (2 * magnitude + from) / (2 * static_cast<Int128>(from));
  return product < 0 ? -rounded : rounded;
}

}  // namespace

MediaTime MediaTime::rescaled(std::int32_t newTimescale) const {
  if (!valid || timescale <= 0 || newTimescale <= 0) return invalid();
  if (newTimescale == timescale) return *this;
  const Int128 result = scale(value, timescale, newTimescale);
  // Checked before the cast, which would otherwise wrap.
  if (result > std::numeric_limits<std::int64_t>::max() || result < std::numeric_limits<std::int64_t>::min()) {
    return invalid();
  }
  return make(static_cast<std::int64_t>(result), newTimescale);
}

double MediaTime::seconds() const {
  if (!valid || timescale <= 0) return 0;
  return static_cast<double>(value) / timescale;
}

bool MediaTime::operator==(const MediaTime& other) const { return (*this <=> other) == 0; }

std::strong_ordering MediaTime::operator<=>(const MediaTime& other) const {
  if (!valid || !other.valid) return valid <=> other.valid;
  // Cross-multiplying compares without rounding: 1/2 and 2/4 both give 4. The order holds for
  // positive timescales, as make() ensures.
  const Int128 left = static_cast<Int128>(value) * other.timescale;
  const Int128 right = static_cast<Int128>(other.value) * timescale;
  return left < right ? std::strong_ordering::less
                      : (left > right ? std::strong_ordering::greater : std::strong_ordering::equal);
}

}  // namespace pelorin::base
