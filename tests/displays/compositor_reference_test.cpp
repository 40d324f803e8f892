// Composites checked pixel for pixel against ffmpeg's xstack, crop and pad
// filters run on the same tile images.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "displays/pictures.h"
#include "displays/tile_compositor.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pelorin {
namespace {

// The picture's planes without row padding, as ffmpeg's raw NV12 has them.
std::string tight(const video::Picture& picture) {
  std::string bytes;
  // Rows start at multiples of the stride, which can be larger than the row's own bytes, so each
  // row is copied on its own. Taking a plane in one block would carry the padding along and shift
  // every later row against ffmpeg's output. A 1366 x 768 picture gives 1366 * 768 * 3 / 2 =
  // 1,573,632 bytes.
  for (int plane = 0; plane < 2; ++plane) {
    for (int row = 0; row < picture.planeRows(plane); ++row) {
      const auto* start = picture.plane(plane) + row * picture.stride(plane);
      bytes.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(picture.planeWidthBytes(plane)));
    }
  }
  return bytes;
}

// rect is the tile's place in the composite. The image size is kept apart because it may differ: a
// larger image is cut at the right and bottom, a smaller one leaves black there.
struct Tile {
  Rect rect;
  int imageWidth;
  int imageHeight;
};

// tiles and filter describe the same layout twice, so a change to one rect needs the same change
// in the filter's offsets. In the last case two tiles of 682 cover 1364 columns, and pad supplies
// the remaining two in black.
struct ReferenceCase {
  const char* name;
  int width;
  int height;
  std::vector<Tile> tiles;
  // Inputs are [0] … [n−1]; the result must be labelled [out].
  std::string filter;
};

TEST(CompositorReference, MatchesFfmpegStackingPixelForPixel) {
  const ReferenceCase cases[] = {
      {"four tiles",
       1920,
       1080,
       {{{0, 0, 960, 540}, 960, 540}, {{960, 0, 960, 540}, 960, 540}, {{0, 540, 960, 540}, 960, 540},
        {{960, 540, 960, 540}, 960, 540}},
       "[0][1][2][3]xstack=inputs=4:layout=0_0|960_0|0_540|960_540[out]"},
      {"focus with three tiles",
       1920,
       1080,
       {{{0, 0, 1280, 1080}, 1280, 1080}, {{1280, 0, 640, 540}, 640, 540}, {{1280, 540, 640, 540}, 640, 540}},
       "[0][1][2]xstack=inputs=3:layout=0_0|1280_0|1280_540[out]"},
      {"three of four leave a black quarter",
       1920,
       1080,
       {{{0, 0, 960, 540}, 960, 540}, {{960, 0, 960, 540}, 960, 540}, {{0, 540, 960, 540}, 960, 540}},
       "[0][1][2]xstack=inputs=3:layout=0_0|960_0|0_540:fill=black[out]"},
      {"larger images cropped, smaller ones on black",
       1920,
       1080,
       {{{0, 0, 960, 540}, 1000, 600}, {{960, 0, 960, 540}, 800, 400}, {{0, 540, 960, 540}, 960, 540},
        {{960, 540, 960, 540}, 640, 360}},
       "[0]crop=960:540:0:0[a];[1]pad=960:540:0:0:black[b];[3]pad=960:540:0:0:black[d];"
       "[a][b][2][d]xstack=inputs=4:layout=0_0|960_0|0_540|960_540[out]"},
      {"two side by side in 1366 x 768",
       1366,
       768,
       {{{0, 0, 682, 768}, 682, 768}, {{682, 0, 682, 768}, 682, 768}},
       "[0][1]xstack=inputs=2:layout=0_0|682_0,pad=1366:768:0:0:black[out]"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    TileCompositor::Rects rects;
    for (const auto& tile : c.tiles) rects.push_back(tile.rect);
    TileCompositor compositor(c.width, c.height, rects, {});
    std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    for (std::size_t i = 0; i < c.tiles.size(); ++i) {
      auto image = testing::patterned(c.tiles[i].imageWidth, c.tiles[i].imageHeight, static_cast<std::uint32_t>(i + 1));
      // The tile's index serves both as its id in the compositor and as its input number in the
      // filter.
      ASSERT_TRUE(compositor.store(static_cast<std::int64_t>(i), image));
      auto file = dir / ("tile" + std::to_string(i) + ".nv12");
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before ffmpeg reads it.
      std::ofstream(file, std::ios::binary) << tight(*image);
      // Raw video has no header: format and size have to stand before the -i they apply to.
      command.insert(command.end(), {"-f", "rawvideo", "-pix_fmt", "nv12", "-s",
                                     std::to_string(image->width()) + "x" + std::to_string(image->height()), "-i",
                                     file.string()});
    }
    auto expectedFile = dir / "expected.nv12";
    command.insert(command.end(), {"-filter_complex", c.filter, "-map", "[out]", "-frames:v", "1", "-f", "rawvideo",
                                   "-pix_fmt", "nv12", expectedFile.string()});
    auto result = testing::runProcess(command);
    ASSERT_EQ(result.exitCode, 0) << c.name << ": " << result.errors;
    std::ifstream in(expectedFile, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto picture = compositor.compose();
    ASSERT_TRUE(picture) << c.name;
    std::string ours = tight(*picture);
    // Has to come before std::mismatch, which reads as many bytes from expected as ours has and
    // would run past the end of a shorter one.
    ASSERT_EQ(ours.size(), expected.size()) << c.name;
    auto mismatch = std::mismatch(ours.begin(), ours.end(), expected.begin());
    // The offset tells the plane: at 1920 x 1080, bytes below 2,073,600 are luma, so 1925 is row
    // 1, column 5.
    EXPECT_TRUE(mismatch.first == ours.end()) << c.name << ": first difference at byte " << (mismatch.first - ours.begin());
  }
}

}  // namespace
}  // namespace pelorin
