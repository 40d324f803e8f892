#pragma once
// Length-prefixed NAL units (as the video encoder gives them, H.264 or HEVC)
// turned into one Annex B access unit for the streaming sender.
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace pelorin::H264 {

// Each parameter set, then each NAL unit of `sample`, behind a 4-byte start
// code; nothing inside a unit is read or rewritten. `lengthSize` is the size
// of the sample's big-endian length prefixes (1…4). Throws CastError for a
// bad prefix size, an empty parameter set, a truncated record, or an output
// that is empty or longer than `maximumBytes`; no partial output.
Bytes annexB(std::span<const std::uint8_t> sample, int lengthSize, const std::vector<Bytes>& parameterSets,
             std::size_t maximumBytes);

}  // namespace pelorin::H264
