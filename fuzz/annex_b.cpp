// Length-prefixed NAL units as an encoder might hand them over (or damaged),
// with parameter sets, prefix size and size limit from the input, through
// the Annex B conversion. Only CastError may come out; a result holds the
// parameter sets and every unit behind 4-byte start codes, within the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "capture/h264.h"
#include "cast/cast_error.h"
#include "fuzz_input.h"

namespace {

using namespace pelorin;

// The units of a well-formed sample, walked here without the converter.
std::optional<std::vector<std::span<const std::uint8_t>>> unitsOf(std::span<const std::uint8_t> sample, int prefix) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t offset = 0;
  while (offset < sample.size()) {
    if (sample.size() - offset < std::size_t(prefix)) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < prefix; ++i) length = (length << 8) | sample[offset + std::size_t(i)];
    offset += std::size_t(prefix);
    if (length == 0 || length > sample.size() - offset) return std::nullopt;
    units.push_back(sample.subspan(offset, std::size_t(length)));
    offset += std::size_t(length);
  }
  return units;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput input(data, size);
  const int lengthSize = int(input.byte() % 6) - 1;  // −1…4
  std::vector<Bytes> parameterSets(input.byte() % 4);
  for (Bytes& set : parameterSets) set = fuzzing::bytesOf(input.take(input.byte() % 16));
  const std::size_t maximumBytes = std::size_t(input.number(3));
  const auto sample = input.rest();

  Bytes output;
  try {
    output = H264::annexB(sample, lengthSize, parameterSets, maximumBytes);
  } catch (const CastError&) {
    return 0;
  }
  if (lengthSize < 1 || output.empty() || output.size() > maximumBytes) __builtin_trap();
  const auto units = unitsOf(sample, lengthSize);
  if (!units) __builtin_trap();
  std::vector<std::span<const std::uint8_t>> expected;
  for (const Bytes& set : parameterSets) expected.emplace_back(set);
  expected.insert(expected.end(), units->begin(), units->end());
  std::size_t offset = 0;
  for (auto unit : expected) {
    static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
    if (unit.empty() || output.size() - offset < 4 + unit.size()) __builtin_trap();
    if (std::memcmp(output.data() + offset, kStart, 4) != 0) __builtin_trap();
    if (std::memcmp(output.data() + offset + 4, unit.data(), unit.size()) != 0) __builtin_trap();
    offset += 4 + unit.size();
  }
  if (offset != output.size()) __builtin_trap();
  return 0;
}
