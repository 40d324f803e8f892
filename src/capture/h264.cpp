/*
 * Builds an Annex B access unit in one pass, replacing each length prefix with a start code and
 * throwing before anything is returned if a length does not fit the sample.
 */
#include "capture/h264.h"

#include "cast/cast_error.h"
#include "base/localized.h"

namespace pelorin::H264 {

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

void appendUnit(Bytes& output, std::span<const std::uint8_t> unit) {
  output.insert(output.end(), std::begin(kStartCode), std::end(kStartCode));
  output.insert(output.end(), unit.begin(), unit.end());
}

}  // namespace

Bytes annexB(std::span<const std::uint8_t> sample, int lengthSize, const std::vector<Bytes>& parameterSets,
             std::size_t maximumBytes) {
  if (lengthSize < 1 || lengthSize > 4) throw CastError("Taille NAL H.264 invalide");
  const auto prefix = static_cast<std::size_t>(lengthSize);

  Bytes output;
  // Only an estimate: parameter set bytes are not counted, and prefixes shorter than four bytes
  // make the output grow beyond the sample. The vector still grows as needed.
  output.reserve(sample.size() + 4 * parameterSets.size() + 64);
  for (const Bytes& set : parameterSets) {
    if (set.empty()) throw CastError(L("Paramètre H.264 vide"));
    appendUnit(output, set);
  }

  const std::size_t n = sample.size();
  std::size_t offset = 0;
  while (offset < n) {
    if (n - offset < prefix) throw CastError(L("En-tête H.264 tronqué"));
    std::uint64_t length = 0;
    // Big-endian: the prefix 00 00 01 02 gives 258.
    for (std::size_t i = 0; i < prefix; ++i) length = (length << 8) | sample[offset + i];
    // Compared with what is left, never summed with the offset: no wrap.
    if (length == 0 || length > n - offset - prefix) throw CastError(L("Image H.264 tronquée"));
    appendUnit(output, sample.subspan(offset + prefix, static_cast<std::size_t>(length)));
    offset += prefix + static_cast<std::size_t>(length);
  }

  // Empty output means an empty sample without parameter sets. The size limit applies to the
  // finished unit, start codes included.
  if (output.empty() || output.size() > maximumBytes) throw CastError("Image H.264 invalide");
  return output;
}

}  // namespace pelorin::H264
