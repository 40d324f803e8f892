/*
 * Checks how stored tile images are drawn into one output picture, and above all what is left
 * undrawn. Images go in through store, setRects changes where they belong, and compose returns a
 * picture from a recycled buffer or, for one tile that fits exactly, the stored image itself.
 * Several tests repaint an image after it was stored: the new bytes appear where the compositor
 * copied again, and the old ones remain where it relied on the buffer's contents. That works only
 * while the expected buffer comes back, so those tests compare surface IDs first.
 */
#include "displays/tile_compositor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "displays/pictures.h"
#include "platform/video/ffmpeg/swscale_scaler.h"

namespace pelorin {
namespace {

using testing::differs;
using testing::isBlack;
using testing::patterned;
using testing::uniform;
using Rects = TileCompositor::Rects;

// Clock steps are written as multiples of this unit, in the same ticks as uptime.
constexpr std::uint64_t kMs = 1'000'000;

const Rects kGrid = {Rect{0, 0, 960, 540}, Rect{960, 0, 960, 540}, Rect{0, 540, 960, 540},
                     Rect{960, 540, 960, 540}};
const Rect kWhole{0, 0, 1920, 1080};

class TileCompositorTest : public ::testing::Test {
 protected:
  std::uint64_t now = 5'000 * kMs;
  TileCompositor::Environment environment(bool withScaler = false) {
    TileCompositor::Environment env;
    // The clock reads the fixture's now at every call, so a test moves time by adding to now,
    // without waiting.
    env.uptime = [this] { return now; };
    if (withScaler) env.makeScaler = [] { return video::makeSwscaleScaler(); };
    return env;
  }
  // Distinct images for the four grid tiles (seeds 1 to 4), stored.
  static std::vector<std::shared_ptr<video::Picture>> storeFour(TileCompositor& compositor) {
    // The returned pointers are the very pictures the compositor holds, so a test can alter a
    // stored image through them.
    std::vector<std::shared_ptr<video::Picture>> tiles;
    for (std::uint32_t k = 0; k < 4; ++k) {
      tiles.push_back(patterned(960, 540, k + 1));
      EXPECT_TRUE(compositor.store(k, tiles[k]));
    }
    return tiles;
  }
};

TEST_F(TileCompositorTest, FourTilesThenOnlyTheChangedTileOnARecycledBuffer) {
  TileCompositor compositor(1920, 1080, kGrid, environment());
  EXPECT_FALSE(compositor.blackGaps());
  EXPECT_EQ(compositor.soleTile(), std::nullopt);

  auto tiles = storeFour(compositor);
  tiles[1]->attachments = {1, 1, 1};  // the first image's colour description is taken
  tiles[0]->attachments = {9, 16, 9};
  // Attachments were set after storing, yet they count, because the compositor shares the
  // pictures. Tile 0's win over tile 1's.
  auto first = compositor.compose();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->hasSize(1920, 1080));
  EXPECT_EQ(first->attachments, (video::ColorAttachments{9, 16, 9}));
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(differs(*first, int(kGrid[k]->x), int(kGrid[k]->y), 960, 540, *tiles[k]), "") << "tile " << k;
  }
  const auto surface = first->surfaceID();
  // Letting go of the picture frees its buffer for the next compose. If it were still held,
  // another buffer would be used and every tile would have to be drawn.
  first.reset();

  // Tile 0 changes behind the compositor's back: only a redraw would show it.
  testing::paint(*tiles[0], 50);
  auto newTile2 = patterned(960, 540, 60);
  EXPECT_TRUE(compositor.store(2, newTile2));
  auto second = compositor.compose();
  ASSERT_EQ(second->surfaceID(), surface);
  EXPECT_EQ(differs(*second, 0, 540, 960, 540, *newTile2), "");
  EXPECT_EQ(differs(*second, 0, 0, 960, 540, *patterned(960, 540, 1)), "") << "tile 0 was copied again";
  EXPECT_EQ(differs(*second, 960, 540, 960, 540, *tiles[3]), "");
}

TEST_F(TileCompositorTest, GapsAndTilesWithoutImagesAreBlack) {
  Rects threeOfFour = kGrid;
  threeOfFour[3].reset();
  TileCompositor gaps(1920, 1080, threeOfFour, environment());
  EXPECT_TRUE(gaps.blackGaps());
  auto tile0 = patterned(960, 540, 1);
  gaps.store(0, tile0);
  auto picture = gaps.compose();
  EXPECT_EQ(differs(*picture, 0, 0, 960, 540, *tile0), "");
  EXPECT_TRUE(isBlack(*picture, 960, 0, 960, 540));  // no image yet
  EXPECT_TRUE(isBlack(*picture, 0, 540, 1920, 540));  // no image, and the empty quarter

  // Without gaps a fresh buffer still blacks out the tiles that have no image.
  TileCompositor full(1920, 1080, kGrid, environment());
  full.store(3, tile0);
  picture = full.compose();
  EXPECT_TRUE(isBlack(*picture, 0, 0, 1920, 540));
  EXPECT_TRUE(isBlack(*picture, 0, 540, 960, 540));
  EXPECT_EQ(differs(*picture, 960, 540, 960, 540, *tile0), "");
}

TEST_F(TileCompositorTest, SoleTileIsPassedThroughOrDrawnOnBlack) {
  TileCompositor compositor(1920, 1080, {kWhole, std::nullopt}, environment());
  EXPECT_EQ(compositor.soleTile(), 0u);
  EXPECT_FALSE(compositor.blackGaps());

  auto exact = patterned(1920, 1080, 3);
  compositor.store(0, exact);
  // An image of exactly the output size is handed out without a copy, so no buffer pool is
  // created.
  EXPECT_EQ(compositor.compose().get(), exact.get());
  EXPECT_FALSE(compositor.hasPool());

  auto small = patterned(1280, 720, 4);
  compositor.store(0, small);
  auto drawn = compositor.compose();
  ASSERT_NE(drawn.get(), small.get());
  EXPECT_EQ(differs(*drawn, 0, 0, 1280, 720, *small), "");
  EXPECT_TRUE(isBlack(*drawn, 1280, 0, 640, 1080));
  EXPECT_TRUE(isBlack(*drawn, 0, 720, 1920, 360));
  EXPECT_TRUE(compositor.hasPool());

  // Splitting keeps the pool; going back to one whole tile releases it.
  now += 1000 * kMs;
  compositor.setRects({Rect{0, 0, 960, 1080}, Rect{960, 0, 960, 1080}});
  EXPECT_EQ(compositor.soleTile(), std::nullopt);
  EXPECT_TRUE(compositor.hasPool());
  // The sole tile follows from the rectangles alone: tile 1 has never had an image. The pool goes
  // at once, although the test still holds a picture drawn from it.
  compositor.setRects({std::nullopt, kWhole});
  EXPECT_EQ(compositor.soleTile(), 1u);
  EXPECT_FALSE(compositor.hasPool());
}

TEST_F(TileCompositorTest, OldSizeImagesAreRefusedWhileSettling) {
  TileCompositor compositor(1920, 1080, kGrid, environment());
  auto before = patterned(960, 540, 1);
  compositor.store(0, before);
  compositor.setRects({kWhole, std::nullopt, std::nullopt, std::nullopt});

  // The new rectangle changed tile 0's size, which starts a settling period. 300 ms lies within it
  // and the 800 ms used further down lies past it. An image of the new size ends it early, as the
  // store 10 ms later shows.
  now += 300 * kMs;
  EXPECT_FALSE(compositor.store(0, patterned(960, 540, 2)));  // still in flight, not kept
  auto picture = compositor.compose();
  EXPECT_EQ(differs(*picture, 0, 0, 960, 540, *before), "");  // no scaler: the old image on black
  EXPECT_TRUE(isBlack(*picture, 960, 0, 960, 1080));

  auto newSize = patterned(1920, 1080, 3);
  EXPECT_TRUE(compositor.store(0, newSize));
  EXPECT_EQ(compositor.compose().get(), newSize.get());
  now += 10 * kMs;
  EXPECT_TRUE(compositor.store(0, patterned(960, 540, 4)));  // settling is over

  // Past the window an old-size image is kept, and drawn on black.
  compositor.setRects({Rect{0, 0, 960, 540}, std::nullopt, std::nullopt, std::nullopt});
  now += 800 * kMs;
  auto late = patterned(1920, 1080, 5);
  EXPECT_TRUE(compositor.store(0, late));
  picture = compositor.compose();
  EXPECT_EQ(differs(*picture, 0, 0, 960, 540, *late), "");  // cropped to its rectangle
  EXPECT_TRUE(isBlack(*picture, 960, 0, 960, 1080));
  EXPECT_TRUE(isBlack(*picture, 0, 540, 960, 540));
}

TEST_F(TileCompositorTest, KeptImageIsRescaledToANewSize) {
  TileCompositor compositor(1920, 1080, kGrid, environment(true));
  compositor.store(0, uniform(960, 540, 81, 100, 150));
  compositor.setRects({kWhole, std::nullopt, std::nullopt, std::nullopt});
  auto picture = compositor.compose();
  ASSERT_TRUE(picture->hasSize(1920, 1080));
  // A flat image keeps its values under scaling, so exact comparison works at the corners and at
  // one odd position. The chroma index rounds x down to the start of its pair: (977, 503) reads
  // row 251, with Cb at byte 976 and Cr at 977.
  for (auto [x, y] : {std::pair{0, 0}, {1919, 1079}, {977, 503}}) {
    EXPECT_EQ(picture->plane(0)[y * picture->stride(0) + x], 81);
    EXPECT_EQ(picture->plane(1)[y / 2 * picture->stride(1) + x / 2 * 2], 100);
    EXPECT_EQ(picture->plane(1)[y / 2 * picture->stride(1) + x / 2 * 2 + 1], 150);
  }
}

TEST_F(TileCompositorTest, HiddenTileImagesAreKeptForWhenTheyShowAgain) {
  Rects threeOfFour = kGrid;
  threeOfFour[3].reset();
  TileCompositor compositor(1920, 1080, threeOfFour, environment());
  auto hidden = patterned(960, 540, 9);
  // False here means there is nothing new to draw, not that the image was dropped, as it was for
  // old-size images during settling.
  EXPECT_FALSE(compositor.store(3, hidden));
  compositor.setRects(kGrid);
  EXPECT_FALSE(compositor.blackGaps());
  EXPECT_EQ(differs(*compositor.compose(), 960, 540, 960, 540, *hidden), "");
}

TEST_F(TileCompositorTest, MovingATileRedrawsEverythingWithoutSettling) {
  TileCompositor compositor(1920, 1080, kGrid, environment());
  auto tiles = storeFour(compositor);
  // The temporary picture is released at the end of this statement, so the next compose can reuse
  // its buffer.
  auto surface = compositor.compose()->surfaceID();
  testing::paint(*tiles[1], 70);  // shows only if tile 1 is copied again

  compositor.setRects({kGrid[1], kGrid[0], kGrid[2], kGrid[3]});
  auto picture = compositor.compose();
  ASSERT_EQ(picture->surfaceID(), surface);
  EXPECT_EQ(differs(*picture, 0, 0, 960, 540, *tiles[1]), "");
  EXPECT_EQ(differs(*picture, 960, 0, 960, 540, *tiles[0]), "");
  // Same size: no settling, so an image of any size is taken at once.
  EXPECT_TRUE(compositor.store(0, patterned(640, 360, 8)));
}

TEST_F(TileCompositorTest, BadCallsChangeNothing) {
  TileCompositor compositor(1920, 1080, kGrid, environment());
  // A list of the wrong length is ignored as a whole, and the rectangles and the sole tile stay as
  // they were.
  compositor.setRects({kWhole, std::nullopt, std::nullopt});  // one short
  EXPECT_EQ(compositor.rects(), kGrid);
  EXPECT_EQ(compositor.soleTile(), std::nullopt);
  for (std::int64_t tile : {-1, 4, 100}) EXPECT_FALSE(compositor.store(tile, patterned(960, 540, 1)));
  EXPECT_FALSE(compositor.store(0, nullptr));
  auto picture = compositor.compose();
  EXPECT_TRUE(isBlack(*picture, 0, 0, 1920, 1080));
}

TEST_F(TileCompositorTest, SurfaceMapIsEmptiedAtItsLimit) {
  TileCompositor compositor(1920, 1080, kGrid, environment());
  auto tiles = storeFour(compositor);
  std::vector<TileCompositor::PicturePtr> held;
  // Holding every picture forces a new buffer each time. The 17th empties the record of what the
  // buffers contain, so just that one is known afterwards.
  for (int i = 0; i < 17; ++i) held.push_back(compositor.compose());
  std::set<std::uint32_t> surfaces;
  for (const auto& picture : held) surfaces.insert(picture->surfaceID());
  ASSERT_EQ(surfaces.size(), 17u);

  testing::paint(*tiles[0], 77);  // shows only where tile 0 is copied again
  auto firstSurface = held.front()->surfaceID();
  auto lastSurface = held.back()->surfaceID();
  held.front().reset();
  auto again = compositor.compose();  // the first surface, forgotten when the 17th came
  ASSERT_EQ(again->surfaceID(), firstSurface);
  EXPECT_EQ(differs(*again, 0, 0, 960, 540, *tiles[0]), "");
  // Two buffers are free after these resets, and the test needs the one released last. Swapping
  // the two lines would break the surface check below.
  again.reset();
  held.back().reset();
  auto last = compositor.compose();  // the 17th surface, remembered
  ASSERT_EQ(last->surfaceID(), lastSurface);
  EXPECT_EQ(differs(*last, 0, 0, 960, 540, *patterned(960, 540, 1)), "");
}

// Fills and copies at rectangles partly or wholly outside a 62 × 46 picture
// touch exactly the clipped region and no byte elsewhere, stride padding included.
struct ClipCase {
  // Expected bounds of all zeros mean that nothing may be written.
  Rect rect;
  // The region written, in luma pixels: x0, y0, x1, y1 (exclusive). Chroma rows are half.
  int x0, y0, x1, y1;
};

// The picture must have been painted with the given seed, since bytes outside the region are
// checked against mix. The callback gets plane, byte column and plane row, and returns the luma
// value first and the chroma value second.
void expectOnlyRegionChanged(const video::Picture& picture, std::uint32_t seed, const ClipCase& c,
                             const std::function<std::pair<std::uint8_t, std::uint8_t>(int, int, int)>& inside) {
  for (int plane = 0; plane < 2; ++plane) {
    int rowScale = plane == 0 ? 1 : 2;
    for (int row = 0; row < picture.planeRows(plane); ++row) {
      for (std::ptrdiff_t col = 0; col < picture.stride(plane); ++col) {
        std::uint8_t got = picture.plane(plane)[row * picture.stride(plane) + col];
        // Columns need no scaling because both planes have the same number of bytes across. Rows
        // do: y0 = 6 and y1 = 16 become chroma rows 3 to 7.
        bool in = col >= c.x0 && col < c.x1 && row >= c.y0 / rowScale && row < c.y1 / rowScale;
        std::uint8_t want = in ? (plane == 0 ? inside(plane, int(col), row).first : inside(plane, int(col), row).second)
                               : testing::mix(seed, std::uint32_t(col), std::uint32_t(row), std::uint32_t(plane));
        ASSERT_EQ(got, want) << "plane " << plane << " at " << col << "," << row << " rect " << c.rect.x << ","
                             << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
      }
    }
  }
}

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TileCompositorClipping, FillWritesOnlyInsideThePicture) {
  // Rectangles are clipped on both sides: (-10, -6) with size 30 × 20 leaves 20 × 14. A NaN origin
  // counts as 0, while a NaN or negative size writes nothing. The huge and infinite cases matter
  // because converting a double outside int's range to int is undefined, so limits must be applied
  // before the cast.
  const ClipCase cases[] = {
      {{10, 6, 20, 10}, 10, 6, 30, 16},
      {{11, 7, 21, 11}, 10, 6, 30, 16},  // odd: x and y down to even, width down to even, 11 rows → 10
      {{-10, -6, 30, 20}, 0, 0, 20, 14},
      {{50, 40, 100, 100}, 50, 40, 62, 46},
      {{-1000, -1000, 5000, 5000}, 0, 0, 62, 46},
      {{70, 0, 10, 10}, 0, 0, 0, 0},
      {{0, 60, 10, 10}, 0, 0, 0, 0},
      {{0, 0, -20, 30}, 0, 0, 0, 0},
      {{1e300, -1e300, 1e300, 1e300}, 0, 0, 0, 0},
      {{-kInf, -kInf, kInf, kInf}, 0, 0, 0, 0},
      {{kNaN, 0, 10, 10}, 0, 0, 10, 10},
      {{0, 0, kNaN, 10}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto picture = patterned(62, 46, 5);
    TileCompositor::fill(*picture, c.rect);
    expectOnlyRegionChanged(*picture, 5, c, [](int, int, int) { return std::pair<std::uint8_t, std::uint8_t>{16, 128}; });
  }
}

TEST(TileCompositorClipping, CopyWritesOnlyInsideThePicture) {
  // A 40 × 30 image at rectangles around the picture's edges.
  const ClipCase cases[] = {
      {{10, 6, 40, 30}, 10, 6, 50, 36},
      {{10, 6, 20, 10}, 10, 6, 30, 16},    // cropped to the rectangle
      {{40, 30, 40, 30}, 40, 30, 62, 46},  // cropped at the picture's edges
      {{-10, -6, 40, 30}, 0, 0, 30, 24},
      {{-50, -40, 40, 30}, 0, 0, 0, 0},
      {{64, 0, 40, 30}, 0, 0, 0, 0},
      {{1e300, 0, 40, 30}, 0, 0, 0, 0},
      {{-kInf, kNaN, kInf, kInf}, 0, 0, 0, 0},
  };
  auto image = patterned(40, 30, 9);
  for (const auto& c : cases) {
    auto picture = patterned(62, 46, 5);
    TileCompositor::copy(*image, *picture, c.rect);
    // Inside, output (col, row) shows the image shifted by the rectangle's even origin.
    expectOnlyRegionChanged(*picture, 5, c, [&](int plane, int col, int row) {
      // Masking with ~1 rounds down to even for negative values too. For the rectangle at (-10,
      // -6), output column 0 shows image column 10 and chroma row 0 shows image row 3. The
      // callback runs just for positions inside the region, so the infinite and 1e300 origins
      // never reach these casts.
      int dx = static_cast<int>(c.rect.x) & ~1;
      int dy = static_cast<int>(c.rect.y) & ~1;
      int sourceRow = plane == 0 ? row - dy : row - dy / 2;
      std::uint8_t v = image->plane(plane)[sourceRow * image->stride(plane) + (col - dx)];
      return std::pair<std::uint8_t, std::uint8_t>{v, v};
    });
  }
}

TEST_F(TileCompositorTest, RectanglesOutsideThePictureAreClipped) {
  const Rects wild = {Rect{0, 0, 1e12, 1e12}, Rect{1800, 1000, 960, 540}, Rect{-400, 700, 960, 540}};
  TileCompositor compositor(1920, 1080, wild, environment());
  auto a = patterned(100, 100, 1);
  auto b = patterned(960, 540, 2);
  auto c = patterned(960, 540, 3);
  compositor.store(0, a);
  compositor.store(1, b);
  compositor.store(2, c);
  auto picture = compositor.compose();
  ASSERT_TRUE(picture);
  EXPECT_EQ(differs(*picture, 0, 0, 100, 100, *a), "");
  // What is left of tile 0's rectangle above tile 2 and left of tile 1. The image covers 100 × 100
  // of it, and the rest must be black.
  EXPECT_TRUE(isBlack(*picture, 100, 0, 1700, 700));
  // Tile 1 starts at (1800, 1000), so output pixel (1919, 1078) shows its image at (119, 78). For
  // tile 2, (500, 800) shows (500 + 400, 800 - 700). Both lie within tile 0's oversized rectangle,
  // so later tiles are drawn over earlier ones.
  EXPECT_EQ(picture->plane(0)[1078 * picture->stride(0) + 1919], b->plane(0)[78 * b->stride(0) + 119]);
  EXPECT_EQ(picture->plane(0)[800 * picture->stride(0) + 500], c->plane(0)[100 * c->stride(0) + 900]);
}

}  // namespace
}  // namespace pelorin
