// Length-prefixed samples to Annex B access units: the worked byte strings,
// every error in its place, and random or damaged input that must give
// either a whole access unit or a CastError.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture/h264.h"
#include "cast/cast_error.h"

namespace pelorin {
namespace {

constexpr std::size_t kLarge = 1 << 20;

std::string failureOf(const Bytes& sample, int lengthSize, const std::vector<Bytes>& sets, std::size_t maximum) {
  try {
    H264::annexB(sample, lengthSize, sets, maximum);
  } catch (const CastError& error) {
    return error.what();
  }
  return "";
}

TEST(AnnexB, WorkedAccessUnits) {
  struct Case {
    const char* name;
    Bytes sample;
    int lengthSize;
    std::vector<Bytes> sets;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"two units, 4-byte prefixes",
       {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41},
       4,
       {},
       {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
      {"parameter sets first, in order",
       {0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41},
       4,
       {{0x67, 0x42}, {0x68, 0xCE}},
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41}},
      {"2-byte prefix", {0, 3, 0x65, 0x88, 0x84}, 2, {}, {0, 0, 0, 1, 0x65, 0x88, 0x84}},
      {"1-byte prefix", {2, 0x41, 0x9A, 1, 0x06}, 1, {}, {0, 0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x06}},
      {"3-byte prefix", {0, 0, 1, 0x26}, 3, {}, {0, 0, 0, 1, 0x26}},
      // Start-code-like bytes inside a unit are copied as they are.
      {"unit bytes unchanged", {0, 0, 0, 4, 0, 0, 1, 0}, 4, {}, {0, 0, 0, 1, 0, 0, 1, 0}},
      {"empty sample with parameter sets", {}, 4, {{0x40, 1}, {0x42, 1}, {0x44, 1}},
       {0, 0, 0, 1, 0x40, 1, 0, 0, 0, 1, 0x42, 1, 0, 0, 0, 1, 0x44, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(H264::annexB(c.sample, c.lengthSize, c.sets, kLarge), c.expected);
  }
}

TEST(AnnexB, EachErrorInItsPlace) {
  const Bytes good{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41};  // 11 bytes of output
  struct Case {
    const char* name;
    Bytes sample;
    int lengthSize;
    std::vector<Bytes> sets;
    std::size_t maximum;
    std::string failure;  // empty: an access unit
  };
  const std::vector<Case> cases = {
      {"prefix size 0, even when empty", {}, 0, {}, kLarge, "Taille NAL H.264 invalide"},
      {"prefix size 5", good, 5, {}, kLarge, "Taille NAL H.264 invalide"},
      {"prefix size checked before the sets", good, -1, {{}}, kLarge, "Taille NAL H.264 invalide"},
      {"an empty parameter set", good, 4, {{0x67}, {}}, kLarge, "Paramètre H.264 vide"},
      {"two bytes left for a 4-byte prefix", {0, 0, 0, 1, 0x41, 0, 0}, 4, {}, kLarge, "En-tête H.264 tronqué"},
      {"five announced, four left", {0, 0, 0, 5, 1, 2, 3, 4}, 4, {}, kLarge, "Image H.264 tronquée"},
      {"zero announced", {0, 0, 0, 0, 1}, 4, {}, kLarge, "Image H.264 tronquée"},
      {"largest prefix does not wrap", {0xFF, 0xFF, 0xFF, 0xFF, 1}, 4, {}, kLarge, "Image H.264 tronquée"},
      {"nothing at all", {}, 4, {}, kLarge, "Image H.264 invalide"},
      {"exactly the limit", good, 4, {}, 11, ""},
      {"one byte over", good, 4, {}, 10, "Image H.264 invalide"},
      {"parameter sets count towards the limit", good, 4, {{0x67}}, 16, ""},
      {"parameter sets over the limit", good, 4, {{0x67}}, 15, "Image H.264 invalide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureOf(c.sample, c.lengthSize, c.sets, c.maximum), c.failure);
  }
}

// The bytes the conversion must give, rebuilt independently: every record
// walked with its own bounds, nothing when one does not fit.
std::optional<Bytes> reference(const Bytes& sample, int lengthSize, std::size_t maximum) {
  Bytes out;
  std::size_t at = 0;
  while (at < sample.size()) {
    if (at + lengthSize > sample.size()) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < lengthSize; ++i) length = length << 8 | sample[at + i];
    at += lengthSize;
    if (length == 0 || length > sample.size() - at) return std::nullopt;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), sample.begin() + at, sample.begin() + at + length);
    at += length;
  }
  if (out.empty() || out.size() > maximum) return std::nullopt;
  return out;
}

// Random lengths are mostly too large; records built to fit and then
// damaged reach the deeper paths. Under AddressSanitizer an over-read stops
// the run.
TEST(AnnexB, RandomAndDamagedSamplesGiveAWholeUnitOrACastError) {
  std::mt19937 random(20261216);
  auto byte = [&] { return static_cast<std::uint8_t>(random() & 0xFF); };
  int converted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    const int lengthSize = 1 + static_cast<int>(random() % 4);
    Bytes sample;
    if (round % 2 == 0) {
      sample.resize(random() % 40);
      for (auto& b : sample) b = byte();
    } else {
      for (int records = 1 + random() % 4; records > 0; --records) {
        const std::size_t length = 1 + random() % (lengthSize == 1 ? 200 : 600);
        for (int i = lengthSize - 1; i >= 0; --i) sample.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        for (std::size_t i = 0; i < length; ++i) sample.push_back(byte());
      }
      switch (random() % 4) {
        case 0: sample[random() % sample.size()] = byte(); break;
        case 1: sample.resize(random() % sample.size()); break;
        case 2: sample.push_back(byte()); break;
        default: break;
      }
    }
    // Over-reads past the buffer are what the sanitizer is after: an exact-size copy.
    const Bytes exact(sample.begin(), sample.end());
    const std::size_t maximum = random() % 3 == 0 ? random() % 400 : kLarge;
    const auto expected = reference(exact, lengthSize, maximum);
    try {
      const Bytes out = H264::annexB(exact, lengthSize, {}, maximum);
      ASSERT_TRUE(expected.has_value());
      ASSERT_EQ(out, *expected);
      converted += 1;
    } catch (const CastError&) {
      ASSERT_FALSE(expected.has_value());
      refused += 1;
    }
  }
  // Both outcomes were reached often.
  EXPECT_GT(converted, 2000);
  EXPECT_GT(refused, 2000);
}

}  // namespace
}  // namespace pelorin
