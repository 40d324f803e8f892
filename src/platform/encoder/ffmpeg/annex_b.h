#pragma once
// Splitting an Annex B byte stream (start codes 00 00 01 or 00 00 00 01)
// into its NAL units, and rewriting them behind 4-byte big-endian lengths.
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace pelorin::encoder::ffmpeg {

// The NAL units in order, without start codes or the zero bytes that pad
// them; bytes before the first start code are not a NAL unit.
std::vector<std::span<const std::uint8_t>> nalUnits(std::span<const std::uint8_t> stream);

// Every NAL unit behind its length in 4 bytes; empty when there is none.
Bytes lengthPrefixed(std::span<const std::uint8_t> stream);

}  // namespace pelorin::encoder::ffmpeg
