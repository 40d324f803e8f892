/*
 * Follows the path from a readability percentage to the display modes that carry it out. A
 * percentage snaps to a fixed step, the step turns a tile's pixel size into a raster and a point
 * size, and a plan applies this to the tiles of an arrangement to give sizes, desktop frames and
 * the lists of point sizes for creating displays. The last tests look a raster up among a fake
 * display's modes and check the names and stored values of the desktop positions.
 */
#include "displays/tile_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace pelorin {
namespace {

using Style = TileArrangement::Style;
using Raster = VirtualScreen::Raster;
using PointSize = VirtualScreen::PointSize;

TEST(DisplayReadability, SnapsToTheNearestStepTheSmallerOnTies) {
  // The neighbours of a midpoint show the rounding: 107 is 7 from 100 and 8 from 115, while 108 is
  // nearer 115. 140 is 10 from both 130 and 150 and takes the smaller. The lowest 64-bit value is
  // listed because subtracting 100 from it directly would overflow.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {100, 100}, {115, 115}, {130, 130}, {150, 150}, {175, 175}, {200, 200},
      {140, 130}, {107, 100}, {108, 115}, {188, 200}, {187, 175}, {162, 150}, {163, 175},
      {0, 100},   {-50, 100}, {500, 200}, {160, 150},
      {std::numeric_limits<std::int64_t>::min(), 100}, {std::numeric_limits<std::int64_t>::max(), 200},
  };
  for (auto [percent, step] : cases) EXPECT_EQ(DisplayReadability(percent).percent(), step) << percent;
  EXPECT_EQ(DisplayReadability::space().percent(), 100);
  EXPECT_EQ(DisplayReadability::largeText().percent(), 200);
}

TEST(DisplayReadability, StoredForm) {
  // Whole numbers snap like any percentage, and one too large for a signed 64-bit integer still
  // reads as the top step. Among strings, largeText means 200 and unknown text falls back to 100,
  // so the string 200 is not read as a number. A fraction, boolean, null, array or object does not
  // decode at all.
  const std::pair<Json::Value, std::int64_t> readable[] = {
      {Json::Value(160), 150},  {Json::Value(130), 130},          {Json::Value(160.0), 150},
      {Json::Value(-7), 100},   {Json::Value(Json::UInt64(18446744073709551615ull)), 200},
      {Json::Value("largeText"), 200}, {Json::Value("space"), 100}, {Json::Value("200"), 100},
      {Json::Value(""), 100},
  };
  for (const auto& [json, percent] : readable) {
    auto decoded = DisplayReadability::decode(json);
    ASSERT_TRUE(decoded) << json.toStyledString();
    EXPECT_EQ(decoded->percent(), percent) << json.toStyledString();
  }
  const Json::Value unreadable[] = {Json::Value(150.5), Json::Value(true), Json::Value(),
                                    Json::Value(Json::arrayValue), Json::Value(Json::objectValue)};
  for (const auto& json : unreadable) EXPECT_EQ(DisplayReadability::decode(json), std::nullopt) << json.toStyledString();
  EXPECT_EQ(DisplayReadability(175).json(), Json::Value(175));
}

TEST(DisplayReadability, RasterAndPointsOfATileForEveryStep) {
  struct Case {
    std::int64_t percent;
    std::int64_t width;
    std::int64_t height;
    Raster raster;
    PointSize points;
  };
  // Above 100 % a side is multiplied by 100, divided by the percentage and by 2, rounded, raised
  // to at least 1 and doubled to give points; the raster has twice as many pixels. For 1920 at 130
  // % that is 738.46, then 738, 1476 points and 2952 pixels. Points are therefore even and never
  // below 2. At 100 % the size passes through unchanged, odd or not, with the flag false.
  const Case cases[] = {
      {100, 1920, 1080, {1920, 1080, false}, {1920, 1080}},
      {115, 1920, 1080, {3340, 1880, true}, {1670, 940}},
      {130, 1920, 1080, {2952, 1660, true}, {1476, 830}},
      {150, 1920, 1080, {2560, 1440, true}, {1280, 720}},
      {175, 1920, 1080, {2196, 1236, true}, {1098, 618}},
      {200, 1920, 1080, {1920, 1080, true}, {960, 540}},
      {100, 641, 359, {641, 359, false}, {641, 359}},
      {200, 2, 2, {4, 4, true}, {2, 2}},
      {200, 0, 1, {4, 4, true}, {2, 2}},
      // 1280 × 100 ÷ 150 ÷ 2 = 426.67 → 427; 540 → exactly 180.
      {150, 1280, 1080, {1708, 1440, true}, {854, 720}},
      {150, 640, 540, {852, 720, true}, {426, 360}},
      // Halves round away from zero: 1150 × 100 ÷ 115 ÷ 2 = 500; 3 × 100 ÷ 200 ÷ 2 = 0.75 → 1.
      {115, 1150, 1150, {2000, 2000, true}, {1000, 1000}},
      {200, 1802, 3, {1804, 4, true}, {902, 2}},
  };
  for (const auto& c : cases) {
    auto raster = DisplayReadability(c.percent).layout(c.width, c.height);
    EXPECT_EQ(raster, c.raster) << c.percent << "% " << c.width << "x" << c.height;
    EXPECT_EQ(VirtualScreen::points(raster), c.points) << c.percent << "% " << c.width << "x" << c.height;
  }
  // One size for each step from 100 % to 200 %, so the largest comes first.
  const std::vector<PointSize> sixSizes = {{1920, 1080}, {1670, 940}, {1476, 830},
                                           {1280, 720},  {1098, 618}, {960, 540}};
  EXPECT_EQ(VirtualScreen::pointSizes(1920, 1080), sixSizes);
}

TilePlan plan(std::int64_t count, TileArrangement arrangement, std::int64_t percent, std::int64_t width = 1920,
              std::int64_t height = 1080) {
  return {count, width, height, std::move(arrangement), DisplayReadability(percent)};
}

TEST(TilePlan, SizeOfDrawnHiddenAndOutsideTiles) {
  // A tile that is not drawn still has a size, its equal share of all four tiles: 960 × 540, and
  // not the 640 × 1080 that three shown tiles would get.
  for (Style style : TileArrangement::allStyles) {
    EXPECT_EQ(plan(4, {style, 0, {2}}, 100).size(2), (Size{960, 540})) << TileArrangement::rawValue(style);
  }
  EXPECT_EQ(plan(2, {Style::full, 0, {}}, 100).size(1), (Size{960, 1080}));
  EXPECT_EQ(plan(4, {Style::focus, 0, {}}, 100).size(0), (Size{1280, 1080}));
  EXPECT_EQ(plan(4, {Style::focus, 0, {}}, 100).size(3), (Size{640, 360}));
  // Numbers outside the count get the whole picture's size.
  EXPECT_EQ(plan(4, {}, 100).size(4), (Size{1920, 1080}));
  EXPECT_EQ(plan(4, {}, 100).size(-1), (Size{1920, 1080}));
  // Rasters come from those sizes; at 100 % points are pixels.
  EXPECT_EQ(plan(4, {Style::focus, 0, {}}, 100).raster(3), (Raster{640, 360, false}));
  EXPECT_EQ(plan(1, {}, 200).raster(0), (Raster{1920, 1080, true}));
}

TEST(TilePlan, MainTileAndPictureFrames) {
  // Even ignores the stored main and takes the first shown tile. The other styles keep main while
  // it is shown. With every tile hidden, main is clamped to the last tile, so 6 of four gives 3.
  EXPECT_EQ(plan(4, {Style::even, 2, {0}}, 100).mainTile(), 1);
  EXPECT_EQ(plan(4, {Style::focus, 2, {0}}, 100).mainTile(), 2);
  EXPECT_EQ(plan(4, {Style::full, 2, {0}}, 100).mainTile(), 2);
  EXPECT_EQ(plan(4, {Style::focus, 2, {0, 2}}, 100).mainTile(), 1);
  EXPECT_EQ(plan(4, {Style::even, 6, {0, 1, 2, 3}}, 100).mainTile(), 3);

  // The result has one entry per tile, in order, and marks an undrawn tile with nullopt instead of
  // leaving it out.
  const std::vector<std::optional<Rect>> frames = {
      Rect{0, 0, 1280, 1080}, Rect{1280, 0, 640, 540}, Rect{1280, 540, 640, 540}, std::nullopt};
  EXPECT_EQ(plan(4, {Style::focus, 0, {3}}, 100).pictureFrames(), frames);
}

TEST(TilePlan, DesktopFramesUseTheRastersPointSizes) {
  // At 150 % the focus tiles have the point sizes 854 × 720 and 426 × 360,
  // and the hidden tile its equal-share 640 × 360.
  const auto focus = plan(4, {Style::focus, 0, {3}}, 150);
  // The hidden tile's 640 × 360 comes from its 960 × 540 share divided by 1.5. It starts at 1280,
  // where the drawn group ends: 854 + 426.
  const std::map<std::int64_t, Rect> right = {
      {0, {0, 0, 854, 720}}, {1, {854, 0, 426, 360}}, {2, {854, 360, 426, 360}}, {3, {1280, 0, 640, 360}}};
  EXPECT_EQ(focus.desktopFrames(DisplayPosition::right), right);
  EXPECT_EQ(focus.desktopFrames(DisplayPosition::above).at(3), (Rect{0, -360, 640, 360}));
}

TEST(TilePlan, AllPointSizesAndCreationLists) {
  const std::vector<PointSize> one = {{1920, 1080}, {1670, 940}, {1476, 830}, {1280, 720}, {1098, 618}, {960, 540}};
  EXPECT_EQ(plan(1, {}, 100).allPointSizes(), one);
  EXPECT_EQ(plan(1, {}, 100).pointSizes(0), one);
  // The tile's own size moves to the front and the others keep their order, so the first entry is
  // the one in use.
  EXPECT_EQ(plan(1, {}, 150).pointSizes(0),
            (std::vector<PointSize>{{1280, 720}, {1920, 1080}, {1670, 940}, {1476, 830}, {1098, 618}, {960, 540}}));

  // Side by side at 150 %: the 640 × 720 raster points do not cover the
  // picture, so the smallest listed size that does (960 × 540) comes first.
  const auto sideBySide = plan(2, {}, 150);
  // 640 points are 1280 pixels at double density, short of the picture's 1920, whereas 960 × 540
  // points give exactly 1920 × 1080.
  EXPECT_EQ(VirtualScreen::points(sideBySide.raster(1)), (PointSize{640, 720}));
  EXPECT_EQ(sideBySide.raster(1), (Raster{1280, 1440, true}));
  auto all = sideBySide.allPointSizes();
  auto list = sideBySide.pointSizes(1);
  EXPECT_EQ(list.front(), (PointSize{960, 540}));
  std::vector<PointSize> expected{{960, 540}};
  for (auto s : all) {
    if (s != PointSize{960, 540}) expected.push_back(s);
  }
  EXPECT_EQ(list, expected);
  EXPECT_EQ(all.front(), (PointSize{1920, 1080}));

  // Sizes below 160 × 90 points are left out: 640 × 360 tiles at 200 % give 320 × 180, not less.
  const auto small = plan(4, {}, 100, 640, 360).allPointSizes();
  // A quarter of this picture is 320 × 180, which at 200 % comes to exactly 160 × 90, so a size on
  // the limit is kept. The plan's own 100 % does not restrict the steps listed.
  EXPECT_EQ(small.back(), (PointSize{160, 90}));
  for (auto s : small) EXPECT_TRUE(s.width >= 160 && s.height >= 90) << s.width << "x" << s.height;
}

// Answers for display 7 alone. Any other number behaves like a display that has gone, and an unset
// field like a query that failed.
class FakeModes final : public platform::DisplayModes {
 public:
  std::optional<std::vector<platform::DisplayMode>> listed;
  std::optional<platform::DisplayMode> current;

  std::optional<std::vector<platform::DisplayMode>> allModes(std::uint32_t displayID) const override {
    return displayID == 7 ? listed : std::nullopt;
  }
  std::optional<platform::DisplayMode> currentMode(std::uint32_t displayID) const override {
    return displayID == 7 ? current : std::nullopt;
  }
};

TEST(VirtualScreen, ModeLookupNeedsPixelAndPointSize) {
  FakeModes modes;
  const Raster hiDPI{2560, 1440, true};
  EXPECT_EQ(VirtualScreen::mode(modes, 7, hiDPI), std::nullopt);  // no list

  // Fields are the id, the size in points, the size in pixels and the refresh rate. Modes 1 and 2
  // each share one size with the HiDPI raster, so a lookup that compared just pixels or just
  // points would stop too early. Mode 4 shows that the first match wins.
  modes.listed = std::vector<platform::DisplayMode>{
      {1, 2560, 1440, 2560, 1440, 60},  // same pixels, plain
      {2, 1280, 720, 1280, 720, 60},    // same points, plain
      {3, 1280, 720, 2560, 1440, 60},   // the HiDPI mode
      {4, 1280, 720, 2560, 1440, 30},   // a later duplicate
  };
  EXPECT_EQ(VirtualScreen::mode(modes, 7, hiDPI)->id, 3u);
  EXPECT_EQ(VirtualScreen::mode(modes, 7, Raster{2560, 1440, false})->id, 1u);
  EXPECT_EQ(VirtualScreen::mode(modes, 7, Raster{1920, 1080, true}), std::nullopt);
  EXPECT_EQ(VirtualScreen::mode(modes, 8, hiDPI), std::nullopt);  // display gone

  EXPECT_FALSE(VirtualScreen::matches(modes, 7, hiDPI));  // current mode unreadable
  // Id 9 is not in the list above: the current mode is compared by its sizes, not by its id.
  modes.current = platform::DisplayMode{9, 1280, 720, 2560, 1440, 60};
  EXPECT_TRUE(VirtualScreen::matches(modes, 7, hiDPI));
  EXPECT_FALSE(VirtualScreen::matches(modes, 7, Raster{1280, 720, false}));
  EXPECT_FALSE(VirtualScreen::matches(modes, 7, Raster{2560, 1440, false}));
  EXPECT_FALSE(VirtualScreen::matches(modes, 8, hiDPI));
}

TEST(DisplayPosition, RawValuesAndFrenchLabels) {
  struct Case {
    DisplayPosition position;
    const char* raw;
    const char* name;
    const char* relation;
    const char* hint;
  };
  // The French texts are compared exactly, down to the typographic apostrophe, so a change of
  // wording has to be made here as well.
  const Case cases[] = {
      {DisplayPosition::left, "left", "À gauche", "à gauche de l’ordinateur",
       "Glisse une fenêtre vers la gauche pour la déplacer sur la TV."},
      {DisplayPosition::right, "right", "À droite", "à droite de l’ordinateur",
       "Glisse une fenêtre vers la droite pour la déplacer sur la TV."},
      {DisplayPosition::above, "above", "Au-dessus", "au-dessus de l’ordinateur",
       "Glisse une fenêtre vers le haut pour la déplacer sur la TV."},
      {DisplayPosition::below, "below", "En dessous", "en dessous de l’ordinateur",
       "Glisse une fenêtre vers le bas pour la déplacer sur la TV."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_position::rawValue(c.position), c.raw);
    EXPECT_EQ(display_position::name(c.position), c.name);
    EXPECT_EQ(display_position::relation(c.position), c.relation);
    EXPECT_EQ(display_position::movementHint(c.position), c.hint);
    EXPECT_EQ(display_position::decode(display_position::json(c.position)), c.position);
  }
  // Raw values must match exactly: a capital letter, a French word or a trailing space is refused.
  for (const char* bad : {"Left", "droite", "", "right "}) EXPECT_EQ(display_position::fromRawValue(bad), std::nullopt);
  EXPECT_EQ(display_position::decode(Json::Value(1)), std::nullopt);
}

}  // namespace
}  // namespace pelorin
