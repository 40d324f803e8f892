/*
 * Turns names, pixel sizes and stored JSON into picture formats, and shrinks a format to what a
 * receiver can show. Lookup by name tries the preset tables first, then parses a custom size and
 * hands it to fromSize. fitted ends in fromSize too, so a shrunken format is a preset whenever one
 * has that exact size. The tables are constant function-local statics built on first use, and
 * lookups hand out copies of their entries.
 */
#include "capture/video_quality.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace pelorin {
namespace {

// An optional sign and decimal digits, nothing else. from_chars takes a minus
// itself, so only "+" is dropped, and a second sign is refused here.
std::optional<std::int64_t> decimal(std::string_view text) {
  std::string_view number = text;
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  const std::string_view digits = !number.empty() && number.front() == '-' ? number.substr(1) : number;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A number too large for 64 bits gives an error, and text after the digits, as in "800px",
  // leaves end short of the input; both give nothing.
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<VideoQuality>& VideoQuality::featured() {
  static const std::vector<VideoQuality> table{
      {"hd720", 1280, 720, 4000000, 30},
      {"hd768", 1360, 768, 4000000, 30},
      {"fullHD1080", 1920, 1080, 8000000, 30},
  };
  return table;
}

const std::vector<VideoQuality>& VideoQuality::otherFormats() {
  static const std::vector<VideoQuality> table{
      {"xga1024", 1024, 768, 3000000, 30},   {"wxga800", 1280, 800, 4000000, 30},
      {"sxga1024", 1280, 1024, 5000000, 30}, {"hd768Wide", 1366, 768, 4000000, 30},
      {"wxga900", 1440, 900, 5000000, 30},   {"hd900", 1600, 900, 6000000, 30},
      {"wsxga1050", 1680, 1050, 7000000, 30},
  };
  return table;
}

// Kept out of allCases: fromRawValue searches this table by itself, while fromSize never returns
// this preset.
const std::vector<VideoQuality>& VideoQuality::ultraHD() {
  static const std::vector<VideoQuality> table{{"uhd2160", 3840, 2160, 24000000, 30}};
  return table;
}

const std::vector<VideoQuality>& VideoQuality::allCases() {
  static const std::vector<VideoQuality> table = [] {
    std::vector<VideoQuality> all = featured();
    all.insert(all.end(), otherFormats().begin(), otherFormats().end());
    return all;
  }();
  return table;
}

std::optional<VideoQuality> VideoQuality::fromRawValue(const std::string& rawValue) {
  for (const auto* table : {&allCases(), &ultraHD()}) {
    for (const auto& preset : *table) {
      if (preset.rawValue == rawValue) return preset;
    }
  }
  const std::string prefix = "custom-";
  if (rawValue.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  const std::string_view size = std::string_view(rawValue).substr(prefix.size());
  const auto x = size.find('x');
  if (x == std::string_view::npos || size.find('x', x + 1) != std::string_view::npos) return std::nullopt;
  auto width = decimal(size.substr(0, x));
  auto height = decimal(size.substr(x + 1));
  if (!width || !height) return std::nullopt;
  // fromSize may answer with a preset or a rebuilt name, which the comparison below refuses:
  // "custom-1280x720" comes back as hd720, and "custom-0800x600" as "custom-800x600".
  auto quality = fromSize(*width, *height);
  // Only the canonical spelling names a custom size.
  if (!quality || quality->rawValue != rawValue) return std::nullopt;
  return quality;
}

std::optional<VideoQuality> VideoQuality::fromSize(std::int64_t width, std::int64_t height) {
  if (width % 2 != 0 || height % 2 != 0 || width < 640 || width > 1920 || height < 360 || height > 1080) {
    return std::nullopt;
  }
  for (const auto& preset : allCases()) {
    if (preset.width == width && preset.height == height) return preset;
  }
  // The bit rate follows the area, with 8000000 for 1920 × 1080, rounded up to a step of 500000.
  // For 1600 × 1000 that is about 12.35 steps, so 13 steps or 6500000; 640 × 360 reaches only
  // 1000000 and is raised to the floor of 2000000.
  const double steps = double(width) * double(height) * 8000000.0 / 2073600.0 / 500000.0;
  const std::int64_t bitRate = std::clamp<std::int64_t>(std::int64_t(std::ceil(steps)) * 500000, 2000000, 8000000);
  return VideoQuality{"custom-" + std::to_string(width) + "x" + std::to_string(height), width, height, bitRate, 30};
}

std::optional<VideoQuality> VideoQuality::fitted(const ReceiverLimits& limits) const {
  const std::int64_t W = width, H = height;
  // Sizes no name gives (a quality made from its fields) have nothing to fit;
  // the bound also keeps W × H within 64 bits.
  if (W <= 0 || H <= 0 || W > kFullHDPixels || H > kFullHDPixels || W * H > kFullHDPixels) return std::nullopt;
  const std::int64_t widthCap = limits.maxWidth > 0 ? limits.maxWidth : W;
  const std::int64_t heightCap = limits.maxHeight > 0 ? limits.maxHeight : H;
  std::int64_t newWidth = W, newHeight = H;
  // The cap that is smaller in proportion to its side decides, and the other side follows the
  // shape, rounded down. For 1920 × 1080 with caps 1280 × 1024 the width decides, and the height
  // becomes 1280 × 1080 / 1920 = 720.
  if (widthCap < W || heightCap < H) {
    // A stored cap may be any 64-bit number: compare in 128 bits. The side
    // that decides is below its own size, so the products below stay small.
    if (static_cast<__int128>(heightCap) * W < static_cast<__int128>(widthCap) * H) {
      newWidth = heightCap * W / H;
      newHeight = heightCap;
    } else {
      newWidth = widthCap;
      newHeight = widthCap * H / W;
    }
  }
  // Not a number, infinite or negative figures leave the budget out.
  const double budget = limits.maxPixelsPerSecond / 30;
  const double area = double(newWidth) * double(newHeight);
  if (budget > 0 && area > budget) {
    // The area falls with the square of the scale, hence the root. At 31104000 pixels per second,
    // 1920 × 1080 may keep half its area: 1357 × 763, then 1356 × 762 once rounded to even sides.
    newWidth = static_cast<std::int64_t>(std::sqrt(budget / area) * double(newWidth));
    newHeight = newWidth * H / W;
  }
  newWidth -= newWidth % 2;
  newHeight -= newHeight % 2;
  // Gives nothing when no side shrank, and also when the result is below the 640 × 360 minimum of
  // fromSize.
  if (newWidth < W || newHeight < H) return fromSize(newWidth, newHeight);
  return std::nullopt;
}

std::string VideoQuality::aspectRatio() const {
  // 1360 × 768 and 1366 × 768 would reduce to 85:48 and 683:384, so these two are handled by name.
  if (rawValue == "hd768" || rawValue == "hd768Wide") return "≈ 16:9";
  // Tested before the reduction, which would turn 1280 × 800 into 8:5.
  if (width * 10 == height * 16) return "16:10";
  const std::int64_t divisor = std::gcd(width, height);
  if (divisor == 0) return std::to_string(width) + ":" + std::to_string(height);
  return std::to_string(width / divisor) + ":" + std::to_string(height / divisor);
}

VideoQuality VideoQuality::fromJson(const Json::Value& json) {
  if (json.isString()) {
    if (auto quality = fromRawValue(json.asString())) return *quality;
  }
  throw std::runtime_error("Unsupported video resolution");
}

}  // namespace pelorin
