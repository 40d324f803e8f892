// Names come from files anyone can edit: whatever the text, a name gives
// either nothing or a quality that carries exactly that name.
#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "capture/video_quality.h"

namespace pelorin {
namespace {

// Every quality a name gives carries the name; a custom one has exactly the
// size its two decimal numbers spell.
void expectNameKept(const std::string& name) {
  const auto quality = VideoQuality::fromRawValue(name);
  // A refused name is a valid outcome here, so this check alone can't notice a good name being
  // turned away; the size test below does that.
  if (!quality) return;
  ASSERT_EQ(quality->rawValue, name);
  if (!name.starts_with("custom-")) return;
  const std::string size = name.substr(7);
  const auto x = size.find('x');
  // Fatal, because the pointers below are built from x and would run outside the string without a
  // match.
  ASSERT_NE(x, std::string::npos) << name;
  std::int64_t width = 0, height = 0;
  // from_chars stops at the first character it can't use, so reaching the 'x' proves the whole
  // width is one number. It takes a minus but no plus: "+5" stops at once and fails. A number
  // beyond 64 bits is consumed but leaves width at 0.
  ASSERT_EQ(std::from_chars(size.data(), size.data() + x, width).ptr, size.data() + x) << name;
  ASSERT_EQ(std::from_chars(size.data() + x + 1, size.data() + size.size(), height).ptr, size.data() + size.size())
      << name;
  EXPECT_EQ(quality->width, width) << name;
  EXPECT_EQ(quality->height, height) << name;
  EXPECT_EQ(quality->frameRate, 30) << name;
}

std::vector<std::string> seeds() {
  // Besides plain sizes, the ends of the signed 64-bit range, 2^64, which would wrap to 0, and
  // signs without digits.
  std::vector<std::string> names{"custom-1600x1000", "custom-640x360", "custom-1920x1078",
                                 "custom--9223372036854775808x1000", "custom-9223372036854775807x1000",
                                 "custom-18446744073709551616x1000", "custom-+-0x-+0"};
  for (const auto* table : {&VideoQuality::allCases(), &VideoQuality::ultraHD()}) {
    for (const auto& preset : *table) names.push_back(preset.rawValue);
  }
  return names;
}

TEST(QualityNamesTest, MutatedNamesKeepTheirName) {
  std::mt19937 random(22);
  const std::string alphabet = "0123456789x-+custom hd ";
  // Gives 0 to n - 1; n must be at least 1, or n - 1 wraps.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (const std::string& seed : seeds()) {
    expectNameKept(seed);
    for (int round = 0; round < 3000; ++round) {
      std::string name = seed;
      for (int edits = 1 + int(pick(3)); edits > 0; --edits) {
        const char c = alphabet[pick(alphabet.size())];
        // One past the end is allowed so that an insertion can append; erasing and replacing skip
        // that position.
        const std::size_t at = pick(name.size() + 1);
        switch (pick(3)) {
          case 0: name.insert(at, 1, c); break;
          case 1: if (at < name.size()) name.erase(at, 1); break;
          default: if (at < name.size()) name[at] = c; break;
        }
      }
      expectNameKept(name);
      // A failed ASSERT leaves only the helper, so the loop has to stop itself.
      if (HasFatalFailure()) return;
    }
  }
}

TEST(QualityNamesTest, EverySizeSpelledOutGivesItsOwnQuality) {
  std::mt19937 random(2160);
  std::uniform_int_distribution<std::int64_t> anyNumber(std::numeric_limits<std::int64_t>::min(),
                                                        std::numeric_limits<std::int64_t>::max());
  std::uniform_int_distribution<std::int64_t> nearRange(-10, 2100);
  for (int round = 0; round < 20000; ++round) {
    // A quarter of the rounds draw an extreme width, another quarter an extreme height, and the
    // rest keep both between -10 and 2100, where zero and negative sizes also turn up.
    const std::int64_t width = round % 4 == 0 ? anyNumber(random) : nearRange(random);
    const std::int64_t height = round % 4 == 1 ? anyNumber(random) : nearRange(random);
    const std::string name = "custom-" + std::to_string(width) + "x" + std::to_string(height);
    expectNameKept(name);
    // The name and the size agree on custom sizes; a preset's size has no
    // custom name.
    const auto bySize = VideoQuality::fromSize(width, height);
    // False both when the size is refused and when it belongs to a preset; in either case the
    // spelled-out name must give nothing.
    const bool custom = bySize && bySize->rawValue.starts_with("custom-");
    EXPECT_EQ(VideoQuality::fromRawValue(name).has_value(), custom) << name;
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace pelorin
