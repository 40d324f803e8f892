/*
 * Holds the conversion of four-byte BGRX pixels to NV12 to three yardsticks: the BT.709 formulas
 * within a small tolerance, the scalar path's bytes, and stored digests of whole screens. The
 * tests build tightly packed source pixels, convert them into a video::Picture, then read its
 * planes directly or flatten them with bytesOf for an exact comparison. A partial conversion is
 * compared with a whole conversion of the same pixels. Fitting and scaling are also checked on
 * their own, since they decide where the converted picture lies between its bars.
 */
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/nv12_conversion_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace pelorin::platform {
namespace {

// Code values from 0 to 255, kept as int so that four of them can be added without wrapping. The
// order here is r, g, b, while the pixels in memory run b, g, r, x.
struct Rgb {
  int r, g, b;
};

// BT.709 limited range from the defining formulas, in double precision.
void reference(Rgb c, double& y, double& cb, double& cr) {
  // Green takes what the other two weights leave, so the three add up to 1 and white comes out at
  // 16 + 219 = 235.
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
  // Pure red gives a luma of 0.2126, so y is about 62.6 and cb about 102.3, while cr reaches its
  // upper limit of 240. Dividing by 2 * (1 - kb) or 2 * (1 - kr) brings each colour difference
  // into -0.5 to 0.5 before it is scaled by 224.
  const double luma = kr * r + kg * g + kb * b;
  y = 16 + 219 * luma;
  cb = 128 + 224 * (b - luma) / (2 * (1 - kb));
  cr = 128 + 224 * (r - luma) / (2 * (1 - kr));
}

std::vector<std::uint8_t> solid(int width, int height, Rgb c) {
  // The cast comes first so that the whole product is computed as size_t rather than int.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = static_cast<std::uint8_t>(c.b);
    pixels[i + 1] = static_cast<std::uint8_t>(c.g);
    pixels[i + 2] = static_cast<std::uint8_t>(c.r);
    pixels[i + 3] = 0xFF;
  }
  return pixels;
}

// Black, white and grey must leave both chroma values at 128, while the saturated colours push
// single channels to their ends.
TEST(Nv12Conversion, KnownColoursMatchBt709LimitedRange) {
  const Rgb colours[] = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},   {0, 0, 255},
                         {128, 128, 128}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {12, 200, 97}};
  for (const Rgb& c : colours) {
    auto pixels = solid(6, 4, c);
    auto picture = video::Picture::make(6, 4);
    convertToNV12(pixels.data(), 6 * 4, 6, 4, *picture, {0, 0, 6, 4});
    double y, cb, cr;
    reference(c, y, cb, cr);
    SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
    // Reads the last pixel of the second row and the second chroma pair, so a mistake in the
    // stride or in the interleaving shows up. The tolerance of 0.6 is the half step lost by
    // rounding to a byte plus a little slack.
    EXPECT_NEAR(picture->plane(0)[picture->stride(0) + 5], y, 0.6);
    EXPECT_NEAR(picture->plane(1)[2], cb, 0.6);
    EXPECT_NEAR(picture->plane(1)[3], cr, 0.6);
    EXPECT_EQ(picture->attachments, (video::ColorAttachments{1, 1, 1}));
  }
}

TEST(Nv12Conversion, EveryPixelOfANoisyPictureMatchesTheFormulas) {
  // Widths that mix the 16- and 8-pixel runs with the pixel-by-pixel rest.
  for (int width : {37, 48, 7}) {
    const int height = 5;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    std::uint32_t seed = 12345;
    for (auto& byte : pixels) {
      // The multiplication wraps modulo 2^32, which unsigned arithmetic defines; the fixed seed
      // makes a failure repeat with the same pixels.
      seed = seed * 1103515245 + 12345;
      byte = static_cast<std::uint8_t>(seed >> 16);
    }
    auto picture = video::Picture::make(width, height);
    convertToNV12(pixels.data(), width * 4, width, height, *picture, {0, 0, width, height});
    // Turns the b, g, r order of memory into Rgb, so the reference formulas get their channels the
    // right way round.
    auto at = [&](int x, int y) {
      const std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      return Rgb{p[2], p[1], p[0]};
    };
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        double luma, cb, cr;
        reference(at(x, y), luma, cb, cr);
        // An assertion rather than an expectation: the first wrong pixel ends the test instead of
        // reporting every one after it.
        ASSERT_NEAR(picture->plane(0)[y * picture->stride(0) + x], luma, 1.0) << width << ": " << x << "," << y;
      }
    }
    for (int y = 0; y < height; y += 2) {
      for (int x = 0; x < width; x += 2) {
        // The mean of the block's code values (edges repeat the last pixel).
        const int x1 = std::min(x + 1, width - 1), y1 = std::min(y + 1, height - 1);
        // With width 37 the last block starts at x = 36 and x1 stays 36, so that column counts
        // twice. The fifth row is doubled in the same way.
        const Rgb a = at(x, y), b = at(x1, y), c = at(x, y1), d = at(x1, y1);
        double luma, cb, cr;
        // Adding 2 before dividing by 4 rounds the mean to the nearest value: a sum of 6 gives 2,
        // where plain division would give 1.
        reference({(a.r + b.r + c.r + d.r + 2) / 4, (a.g + b.g + c.g + d.g + 2) / 4, (a.b + b.b + c.b + d.b + 2) / 4},
                  luma, cb, cr);
        // One chroma row serves two luma rows. As x is even, the pair for column x / 2 starts at
        // byte x.
        const std::uint8_t* uv = picture->plane(1) + (y / 2) * picture->stride(1) + x;
        ASSERT_NEAR(uv[0], cb, 1.0) << width << ": " << x << "," << y;
        ASSERT_NEAR(uv[1], cr, 1.0) << width << ": " << x << "," << y;
      }
    }
  }
}

TEST(Nv12Conversion, ChromaAveragesEachTwoByTwoBlock) {
  // Left column red, right column blue: one chroma sample of their mean.
  std::vector<std::uint8_t> pixels = {0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255};
  // Red is 0 0 255 and blue 255 0 0 in memory. Over the block the red and the blue channel each
  // add up to 510, and (510 + 2) / 4 gives the 128 used below.
  auto picture = video::Picture::make(2, 2);
  convertToNV12(pixels.data(), 8, 2, 2, *picture, {0, 0, 2, 2});
  double y, cb, cr;
  reference({128, 0, 128}, y, cb, cr);  // the mean colour, in linear code values
  EXPECT_NEAR(picture->plane(1)[0], cb, 1.0);
  EXPECT_NEAR(picture->plane(1)[1], cr, 1.0);
}

TEST(Nv12Conversion, FittingKeepsTheAspectRatioWithEvenCentredBars) {
  struct Case {
    int sw, sh, pw, ph;
    bool keep;
    CaptureRect expected;
  };
  // For 1280 x 1024 in 1280 x 720 the height is the limit: 720 * 1280 / 1024 = 900 wide, leaving
  // (1280 - 900) / 2 = 190 on each side. The 801 x 601 source would be 479.8 wide and is expected
  // at 480. Without keep, the source is stretched over the whole picture.
  const Case cases[] = {
      {1920, 1080, 1280, 720, true, {0, 0, 1280, 720}},
      {1280, 1024, 1280, 720, true, {190, 0, 900, 720}},  // 4:3-ish source: bars left and right
      {2560, 1080, 1280, 720, true, {0, 90, 1280, 540}},  // wide source: bars above and below
      {1280, 1024, 1280, 720, false, {0, 0, 1280, 720}},
      {801, 601, 640, 360, true, {80, 0, 480, 360}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fittedRect(c.sw, c.sh, c.pw, c.ph, c.keep), c.expected) << c.sw << "x" << c.sh;
  }
}

TEST(Nv12Conversion, ScaledFlatColourStaysExactAndBarsAreBlack) {
  auto pixels = solid(40, 40, {255, 0, 0});
  auto picture = video::Picture::make(64, 36);
  // A square in 64 x 36 becomes 36 x 36 at x = 14, so columns 14 to 49 are red and the rest are
  // bars.
  const CaptureRect dest = fittedRect(40, 40, 64, 36, true);
  convertToNV12(pixels.data(), 40 * 4, 40, 40, *picture, dest);
  double y, cb, cr;
  reference({255, 0, 0}, y, cb, cr);
  // Samples both sides of each bar's edge as well as the middle and the outermost columns, because
  // an error of one column would show only at the edges.
  for (int x : {0, dest.x - 1, dest.x, dest.x + dest.width / 2, dest.x + dest.width - 1, dest.x + dest.width, 63}) {
    const bool inside = x >= dest.x && x < dest.x + dest.width;
    const int luma = picture->plane(0)[picture->stride(0) * 17 + x];
    EXPECT_NEAR(luma, inside ? y : 16, 0.6) << x;
    // Chroma row 8 covers luma rows 16 and 17. Clearing the lowest bit of x finds the pair and
    // adding 1 picks Cr: columns 12 and 13 both read byte 13. The bars' even edges keep a pair
    // from mixing red with black.
    const int chroma = picture->plane(1)[picture->stride(1) * 8 + (x & ~1) + 1];
    EXPECT_NEAR(chroma, inside ? cr : 128, 0.6) << x;
  }
}

TEST(Nv12Conversion, BilinearScalingHalvesAnAlternatingPattern) {
  // Columns alternating 0 and 200: halving gives their mean everywhere.
  std::vector<std::uint8_t> source(8 * 2 * 4);
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 2; ++y) {
      for (int c = 0; c < 4; ++c) source[(y * 8 + x) * 4 + c] = x % 2 ? 200 : 0;
    }
  }
  std::vector<std::uint8_t> target(4 * 1 * 4);
  // Each target pixel falls midway between a 0 and a 200 column, hence 100; taking the nearest
  // column would give 0 or 200. The fourth byte is filled and checked like the colours.
  scaleBgrx(source.data(), 32, 8, 2, target.data(), 16, 4, 1);
  for (std::uint8_t value : target) EXPECT_NEAR(value, 100, 1);
}

// The same seed gives the same picture, which the stored digests rely on. The fourth byte is
// random too, so a path that let it leak into the result would differ from one that ignores it.
std::vector<std::uint8_t> noise(int width, int height, std::uint32_t seed) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (auto& byte : pixels) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short periods.
    byte = static_cast<std::uint8_t>(seed >> 24);
  }
  return pixels;
}

// Every byte of both planes, padding left out.
std::vector<std::uint8_t> bytesOf(const video::Picture& picture) {
  std::vector<std::uint8_t> bytes;
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < picture.planeRows(plane); ++row) {
      const std::uint8_t* line = picture.plane(plane) + row * picture.stride(plane);
      // Copies row by row up to the visible width, so two pictures can compare equal whatever
      // their padding holds.
      bytes.insert(bytes.end(), line, line + picture.planeWidthBytes(plane));
    }
  }
  return bytes;
}

TEST(Nv12Conversion, EveryInstructionSetGivesTheScalarBytes) {
  // Sizes around the 32-, 16- and 8-pixel runs of the vector paths, odd
  // ones, and a region placed inside a larger picture.
  const struct {
    int width, height, x, y;
  } cases[] = {{1, 1, 0, 0}, {7, 3, 0, 0}, {31, 5, 0, 0}, {33, 4, 0, 0}, {47, 7, 2, 4}, {64, 2, 0, 0},
               {95, 9, 6, 2}, {1920, 4, 0, 0}, {250, 17, 0, 0}, {65, 3, 4, 0}, {96, 1, 0, 2}};
  std::uint32_t seed = 99;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at " << c.x << "," << c.y);
    const auto pixels = noise(c.width, c.height, ++seed);
    std::vector<std::uint8_t> expected;
    // Scalar has to stay first: it fills the expected bytes that the later paths are compared
    // with.
    for (Nv12Path path : {Nv12Path::scalar, Nv12Path::sse2, Nv12Path::avx2RowByRow, Nv12Path::avx2,
                          Nv12Path::avxVnni, Nv12Path::avx512Vnni}) {
      // A pass covers only the paths reported as available where the test runs.
      if (!nv12PathAvailable(path)) continue;
      // Leaves three columns to the right and one row below the region: 47 x 7 at 2,4 gets a 52 x
      // 12 picture. Filled with black beforehand, that margin reveals a vector path writing past
      // its region, since bytesOf compares the whole picture.
      auto picture = video::Picture::make(c.width + c.x + 3, c.height + c.y + 1);
      picture->fillBlack();
      convertRegionToNV12With(path, pixels.data(), c.width * 4, c.width, c.height, *picture, c.x, c.y);
      if (path == Nv12Path::scalar) {
        expected = bytesOf(*picture);
      } else {
        EXPECT_EQ(bytesOf(*picture), expected) << static_cast<int>(path);
      }
    }
  }
}

TEST(Nv12Conversion, ConvertingOnlyTheChangedRegionsGivesTheWholeConversion) {
  // A picture of the old screen, then only what changed converted into it;
  // regions at odd places and sizes, at the edges, overlapping, and outside.
  const struct {
    const char* name;
    int width, height;
    CaptureRect dest;
    // In source coordinates, not the picture's: with dest at 10,6 the rectangle at 1,1 lands at
    // 11,7. Odd edges cut through chroma blocks, so {3, 5, 17, 9} also needs the blocks starting
    // at column 2 and row 4 converted again.
    std::vector<CaptureRect> changed;
  } cases[] = {
      {"one odd rectangle", 101, 37, {0, 0, 101, 37}, {{3, 5, 17, 9}}},
      {"edges and corners", 64, 32, {0, 0, 64, 32}, {{0, 0, 1, 1}, {63, 31, 1, 1}, {60, 0, 10, 40}}},
      {"overlapping and partly outside", 80, 40, {0, 0, 80, 40}, {{-5, -5, 20, 20}, {10, 10, 30, 7}, {75, 35, 9, 9}}},
      {"inside bars", 60, 30, {10, 6, 60, 30}, {{1, 1, 2, 2}, {31, 13, 5, 15}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = noise(c.width, c.height, 5);
    auto after = before;
    std::uint32_t seed = 11;
    for (const CaptureRect& r : c.changed) {
      // Clips to the source here, but the conversion below gets the rectangles as they are: {75,
      // 35, 9, 9} in 80 x 40 changes only columns 75 to 79 and rows 35 to 39.
      for (int y = std::max(0, r.y); y < std::min(c.height, r.y + r.height); ++y) {
        for (int x = std::max(0, r.x); x < std::min(c.width, r.x + r.width); ++x) {
          for (int channel = 0; channel < 4; ++channel) {
            seed = seed * 1664525u + 1013904223u;
            after[(static_cast<std::size_t>(y) * c.width + x) * 4 + channel] = static_cast<std::uint8_t>(seed >> 24);
          }
        }
      }
    }
    // Doubling the offset gives equal bars on both sides, so 60 x 30 at 10,6 sits in an 80 x 42
    // picture.
    const int pictureWidth = c.dest.x * 2 + c.width, pictureHeight = c.dest.y * 2 + c.height;
    auto whole = video::Picture::make(pictureWidth, pictureHeight);
    convertToNV12(after.data(), c.width * 4, c.width, c.height, *whole, c.dest);
    auto updated = video::Picture::make(pictureWidth, pictureHeight);
    convertToNV12(before.data(), c.width * 4, c.width, c.height, *updated, c.dest);
    // Makes sure the old and new screens really differ once converted; otherwise the last check
    // would pass even if no region had been converted.
    ASSERT_NE(bytesOf(*updated), bytesOf(*whole));
    convertRegionsToNV12(after.data(), c.width * 4, c.width, c.height, *updated, c.dest, c.changed);
    EXPECT_EQ(bytesOf(*updated), bytesOf(*whole));
  }
}

// The benchmark's picture: gradients in each channel.
std::vector<std::uint8_t> gradients(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      // The casts keep the low eight bits, so the gradients wrap: at x = 100, y = 50 blue is 750 -
      // 512 = 238, green 250 and red 86.
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(x + y * 3);
      p[2] = static_cast<std::uint8_t>(x ^ y);
      p[3] = 0xFF;
    }
  }
  return pixels;
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  // The byte goes in before the multiplication, as FNV-1a has it; swapping the two steps would
  // change every digest. Products wrap modulo 2^64.
  for (std::uint8_t byte : bytes) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

TEST(Nv12Conversion, WholeScreensGiveTheBytesOfTheRowByRowConverter) {
  // Digests of what the row-by-row converter gave for these pictures when
  // the single-pass one replaced it: every path must still give them.
  const struct {
    const char* name;
    int width, height;
    std::vector<std::uint8_t> pixels;
    // Depends on the picture generators, on the plane and row order of bytesOf and on fnv1a as
    // much as on the converter, so a change to one of those changes the digests too. Unlike the
    // tests against the formulas, this leaves no tolerance for rounding.
    std::uint64_t digest;
  } cases[] = {
      {"1080p gradients", 1920, 1080, gradients(1920, 1080), 11660509566189612532ull},
      {"1080p noise", 1920, 1080, noise(1920, 1080, 7), 6647482619646511341ull},
      {"odd noise", 1366, 767, noise(1366, 767, 8), 14746782409924811626ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Nv12Path path : {Nv12Path::scalar, Nv12Path::sse2, Nv12Path::avx2RowByRow, Nv12Path::avx2,
                          Nv12Path::avxVnni, Nv12Path::avx512Vnni}) {
      if (!nv12PathAvailable(path)) continue;
      auto picture = video::Picture::make(c.width, c.height);
      convertRegionToNV12With(path, c.pixels.data(), c.width * 4, c.width, c.height, *picture, 0, 0);
      EXPECT_EQ(fnv1a(bytesOf(*picture)), c.digest) << static_cast<int>(path);
    }
    auto picture = video::Picture::make(c.width, c.height);
    // Goes through the public entry point, which picks the path itself. The destination has the
    // source's size, so neither scaling nor bars take part.
    convertToNV12(c.pixels.data(), c.width * 4, c.width, c.height, *picture, {0, 0, c.width, c.height});
    EXPECT_EQ(fnv1a(bytesOf(*picture)), c.digest) << "the chosen path";
  }
}

}  // namespace
}  // namespace pelorin::platform
