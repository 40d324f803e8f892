#include "platform/encoder/ffmpeg/annex_b.h"

namespace pelorin::encoder::ffmpeg {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Index of the next 00 00 01 at or after `from`, or kNone.
std::size_t startCode(std::span<const std::uint8_t> s, std::size_t from) {
  for (std::size_t i = from; i + 2 < s.size(); ++i) {
    if (s[i + 2] > 1) {
      i += 2;  // no start code can begin at i, i + 1 or i + 2
    } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      return i;
    }
  }
  return kNone;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> nalUnits(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t code = startCode(stream, 0);
  while (code != kNone) {
    const std::size_t start = code + 3;
    code = startCode(stream, start);
    // Zero bytes before the next start code (the first byte of a 4-byte
    // one, trailing padding) never end a NAL unit.
    std::size_t end = code == kNone ? stream.size() : code;
    while (end > start && stream[end - 1] == 0) --end;
    if (end > start) units.push_back(stream.subspan(start, end - start));
  }
  return units;
}

Bytes lengthPrefixed(std::span<const std::uint8_t> stream) {
  Bytes out;
  out.reserve(stream.size() + 16);
  for (auto unit : nalUnits(stream)) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    out.insert(out.end(), {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

}  // namespace pelorin::encoder::ffmpeg
