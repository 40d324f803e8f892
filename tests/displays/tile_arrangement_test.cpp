/*
 * Pins down how tiles share one picture and how their displays lie next to each other on the
 * desktop. An arrangement is a style, a main tile and a set of hidden tiles; the tests pass it a
 * tile count and a picture size and compare the resulting rectangles, sizes or stored JSON with
 * literal values. Main and hidden numbers are kept as given and brought into range when they are
 * used, which is why out-of-range numbers appear both in the layout cases and in the stored forms.
 */
#include "displays/tile_arrangement.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>

namespace pelorin {
namespace {

using Style = TileArrangement::Style;
using Frames = std::map<std::int64_t, Rect>;

// The expected map is keyed by tile number, so a tile that is not drawn must be absent, and the
// order in which a case lists its tiles does not matter.
struct FramesCase {
  const char* name;
  TileArrangement arrangement;
  std::int64_t count;
  std::int64_t width;
  std::int64_t height;
  Frames expected;
};

TEST(TileArrangement, FramesOfEveryStyle) {
  // Under focus the main tile takes two thirds of the width and the others share the remaining
  // column: 1920 gives 1280 + 640, and three others get 1080 / 3 = 360 rows. Even uses columns for
  // two or three shown tiles and a 2 × 2 grid for four. Flooring to even can leave a strip
  // uncovered: 1366 × 2 / 3 = 910.67 becomes 910, and two others in 770 rows get 384 instead of
  // 385, leaving 2 rows.
  const FramesCase cases[] = {
      {"focus, two tiles", {Style::focus, 0, {}}, 2, 1920, 1080,
       {{0, {0, 0, 1280, 1080}}, {1, {1280, 0, 640, 1080}}}},
      {"focus, three tiles", {Style::focus, 0, {3}}, 4, 1920, 1080,
       {{0, {0, 0, 1280, 1080}}, {1, {1280, 0, 640, 540}}, {2, {1280, 540, 640, 540}}}},
      {"focus, four tiles, main 2", {Style::focus, 2, {}}, 4, 1920, 1080,
       {{2, {0, 0, 1280, 1080}}, {0, {1280, 0, 640, 360}}, {1, {1280, 360, 640, 360}},
        {3, {1280, 720, 640, 360}}}},
      {"even, two tiles", {Style::even, 0, {}}, 2, 1920, 1080,
       {{0, {0, 0, 960, 1080}}, {1, {960, 0, 960, 1080}}}},
      {"even, four tiles", {Style::even, 3, {}}, 4, 1920, 1080,
       {{0, {0, 0, 960, 540}}, {1, {960, 0, 960, 540}}, {2, {0, 540, 960, 540}}, {3, {960, 540, 960, 540}}}},
      {"even, tile 1 of four hidden", {Style::even, 0, {1}}, 4, 1920, 1080,
       {{0, {0, 0, 640, 1080}}, {2, {640, 0, 640, 1080}}, {3, {1280, 0, 640, 1080}}}},
      {"full draws the main tile alone", {Style::full, 1, {}}, 4, 1920, 1080, {{1, {0, 0, 1920, 1080}}}},
      {"one screen hidden is still drawn", {Style::focus, 0, {0}}, 1, 1920, 1080, {{0, {0, 0, 1920, 1080}}}},
      {"every tile hidden draws the clamped main", {Style::even, 9, {0, 1, 2, 3}}, 4, 1920, 1080,
       {{3, {0, 0, 1920, 1080}}}},
      {"main 7 of four is tile 3", {Style::full, 7, {}}, 4, 1920, 1080, {{3, {0, 0, 1920, 1080}}}},
      {"main -2 is tile 0", {Style::focus, -2, {}}, 2, 1920, 1080,
       {{0, {0, 0, 1280, 1080}}, {1, {1280, 0, 640, 1080}}}},
      {"focus with the main hidden enlarges the first shown", {Style::focus, 0, {0}}, 4, 1920, 1080,
       {{1, {0, 0, 1280, 1080}}, {2, {1280, 0, 640, 540}}, {3, {1280, 540, 640, 540}}}},
      {"focus with one shown tile", {Style::focus, 0, {0, 1, 2}}, 4, 1920, 1080, {{3, {0, 0, 1920, 1080}}}},
      {"hidden numbers beyond the count are ignored", {Style::even, 0, {5, -1}}, 2, 1920, 1080,
       {{0, {0, 0, 960, 1080}}, {1, {960, 0, 960, 1080}}}},
      // Odd and uneven sizes: every position and size is floored to even.
      {"one odd picture", {Style::even, 0, {}}, 1, 1365, 767, {{0, {0, 0, 1364, 766}}}},
      {"focus on 1366 x 768, three others", {Style::focus, 0, {}}, 4, 1366, 768,
       {{0, {0, 0, 910, 768}}, {1, {910, 0, 456, 256}}, {2, {910, 256, 456, 256}}, {3, {910, 512, 456, 256}}}},
      {"focus on 1366 x 770, two others", {Style::focus, 1, {3}}, 4, 1366, 770,
       {{1, {0, 0, 910, 770}}, {0, {910, 0, 456, 384}}, {2, {910, 384, 456, 384}}}},
      {"even grid of 1366 x 770", {Style::even, 0, {}}, 4, 1366, 770,
       {{0, {0, 0, 682, 384}}, {1, {682, 0, 682, 384}}, {2, {0, 384, 682, 384}}, {3, {682, 384, 682, 384}}}},
      {"three columns of 1366 x 767", {Style::even, 0, {0}}, 4, 1366, 767,
       {{1, {0, 0, 454, 766}}, {2, {454, 0, 454, 766}}, {3, {908, 0, 454, 766}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arrangement.frames(c.count, c.width, c.height), c.expected) << c.name;
  }
}

TEST(TileArrangement, EnlargedIsTheEffectiveMainOutsideEven) {
  struct Case {
    TileArrangement arrangement;
    std::int64_t count;
    std::vector<bool> expected;
  };
  // Even enlarges no tile whatever main says. Otherwise main is clamped first (7 of four becomes
  // 3), and a hidden main gives way to the lowest shown tile: with 0 and 2 hidden that is tile 1.
  const Case cases[] = {
      {{Style::even, 1, {}}, 4, {false, false, false, false}},
      {{Style::focus, 1, {}}, 4, {false, true, false, false}},
      {{Style::full, 7, {}}, 4, {false, false, false, true}},
      {{Style::focus, 0, {0}}, 4, {false, true, false, false}},
      {{Style::focus, 2, {0, 2}}, 4, {false, true, false, false}},
  };
  for (const auto& c : cases) {
    for (std::int64_t tile = 0; tile < c.count; ++tile) {
      EXPECT_EQ(c.arrangement.enlarged(tile, c.count), c.expected[static_cast<std::size_t>(tile)])
          << TileArrangement::rawValue(c.arrangement.style) << " main " << c.arrangement.main << " tile " << tile;
    }
  }
}

TEST(TileArrangement, ToggleHidden) {
  struct Case {
    const char* name;
    TileArrangement before;
    std::int64_t tile;
    std::int64_t count;
    TileArrangement after;
  };
  // A toggle leaves the stored main alone, even when it hides that tile, so showing it again
  // restores the old picture. Two cases are special: hiding the last shown tile does nothing, and
  // showing a tile while the style is full switches to focus, since full would go on drawing the
  // main tile alone.
  const Case cases[] = {
      {"hides a tile", {Style::even, 0, {}}, 1, 4, {Style::even, 0, {1}}},
      {"hiding the main keeps main", {Style::focus, 2, {}}, 2, 4, {Style::focus, 2, {2}}},
      {"shows a hidden tile", {Style::focus, 0, {1}}, 1, 4, {Style::focus, 0, {}}},
      {"showing under full brings focus back", {Style::full, 0, {3}}, 3, 4, {Style::focus, 0, {}}},
      {"the last shown tile stays", {Style::even, 0, {0, 1, 2}}, 3, 4, {Style::even, 0, {0, 1, 2}}},
      {"the only screen stays", {Style::even, 0, {}}, 0, 1, {Style::even, 0, {}}},
      {"hiding under full keeps full", {Style::full, 0, {}}, 1, 2, {Style::full, 0, {1}}},
  };
  for (const auto& c : cases) {
    TileArrangement arrangement = c.before;
    arrangement.toggleHidden(c.tile, c.count);
    EXPECT_EQ(arrangement, c.after) << c.name;
  }
  // With the main hidden, focus falls to the first shown tile until it is shown again.
  TileArrangement arrangement{Style::focus, 0, {}};
  arrangement.toggleHidden(0, 4);
  EXPECT_TRUE(arrangement.enlarged(1, 4));
  arrangement.toggleHidden(0, 4);
  EXPECT_TRUE(arrangement.enlarged(0, 4));
  EXPECT_FALSE(arrangement.enlarged(1, 4));
}

TEST(TileArrangement, AllSizesLargestFirstWithoutRepeats) {
  struct Case {
    std::int64_t count;
    std::int64_t width;
    std::int64_t height;
    std::vector<Size> expected;
  };
  // Four screens gather the sizes tiles can have with one to four of them shown: 1280 × 1080 is a
  // focus main, 640 × 1080 a third of the width, 960 × 540 a grid quarter, 640 × 360 one of three
  // others. A size that several arrangements produce is listed once, and a count of 0 gives an
  // empty list.
  const Case cases[] = {
      {4, 1920, 1080,
       {{1920, 1080}, {1280, 1080}, {960, 1080}, {640, 1080}, {960, 540}, {640, 540}, {640, 360}}},
      {2, 1920, 1080, {{1920, 1080}, {1280, 1080}, {960, 1080}, {640, 1080}}},
      {1, 1921, 1081, {{1920, 1080}}},
      {0, 1920, 1080, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TileArrangement::allSizes(c.count, c.width, c.height), c.expected) << c.count << " screens";
  }
}

// The returned function owns its copy of the sizes, so it may outlive the argument. A tile number
// outside the list throws from at(), which fails the test instead of reading stray memory.
std::function<Size(std::int64_t)> pointSizes(std::vector<Size> sizes) {
  return [sizes](std::int64_t tile) { return sizes.at(static_cast<std::size_t>(tile)); };
}

TEST(TileArrangement, DesktopFramesOfTheFocusExample) {
  const TileArrangement arrangement{Style::focus, 0, {3}};
  const auto points = pointSizes({{854, 720}, {426, 360}, {426, 360}, {640, 360}});
  const Frames drawn = {{0, {0, 0, 854, 720}}, {1, {854, 0, 426, 360}}, {2, {854, 360, 426, 360}}};
  // The drawn group spans 854 + 426 = 1280 by 360 + 360 = 720 points. The hidden tile touches one
  // edge of that box: it starts at x = 1280 on the right, and at 0 - 640 on the left.
  const std::pair<DisplayPosition, Rect> hiddenTile[] = {
      {DisplayPosition::right, {1280, 0, 640, 360}},
      {DisplayPosition::left, {-640, 0, 640, 360}},
      {DisplayPosition::below, {0, 720, 640, 360}},
      {DisplayPosition::above, {0, -360, 640, 360}},
  };
  for (const auto& [position, tile3] : hiddenTile) {
    Frames expected = drawn;
    expected[3] = tile3;
    EXPECT_EQ(arrangement.desktopFrames(4, 1920, 1080, position, points), expected)
        << display_position::rawValue(position);
  }
}

TEST(TileArrangement, DesktopFramesRowOfHiddenTiles) {
  // Tiles 1 and 3 hidden under even: 0 and 2 side by side, the others in a
  // row that grows away from the group (leftward on the left side).
  const TileArrangement arrangement{Style::even, 0, {1, 3}};
  const auto points = pointSizes({{800, 900}, {300, 200}, {700, 500}, {400, 100}});
  const Frames drawn = {{0, {0, 0, 800, 900}}, {2, {800, 0, 700, 500}}};
  // The group spans 800 + 700 = 1500 by 900 points. On the left, tile 1 ends at x = 0 and tile 3
  // ends where tile 1 begins, at -300, so it starts at -700. Above, the tiles differ in height but
  // both end at y = 0, hence tops of -200 and -100.
  const std::pair<DisplayPosition, Frames> hidden[] = {
      {DisplayPosition::left, {{1, {-300, 0, 300, 200}}, {3, {-700, 0, 400, 100}}}},
      {DisplayPosition::right, {{1, {1500, 0, 300, 200}}, {3, {1800, 0, 400, 100}}}},
      {DisplayPosition::above, {{1, {0, -200, 300, 200}}, {3, {300, -100, 400, 100}}}},
      // Only tile 0 reaches the bottom of the group.
      {DisplayPosition::below, {{1, {0, 900, 300, 200}}, {3, {300, 900, 400, 100}}}},
  };
  for (const auto& [position, rows] : hidden) {
    Frames expected = drawn;
    expected.insert(rows.begin(), rows.end());
    EXPECT_EQ(arrangement.desktopFrames(4, 1920, 1080, position, points), expected)
        << display_position::rawValue(position);
  }
}

TEST(TileArrangement, DesktopFramesOfEqualTilesMatchTheGrid) {
  const TileLayout layout(4, 1920, 1080);
  const Size tile{1280, 720};
  auto frames = TileArrangement{}.desktopFrames(4, 1920, 1080, DisplayPosition::below,
                                                [&](std::int64_t) { return tile; });
  // Indexing the map below would insert an empty rectangle for an absent tile, so the count is
  // settled first.
  ASSERT_EQ(frames.size(), 4u);
  for (std::int64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i], (Rect{layout.desktopOffset(i, tile).x, layout.desktopOffset(i, tile).y, 1280, 720}));
  }
  EXPECT_EQ(frames[3].origin(), (Point{1280, 720}));
}

TEST(TileArrangement, DesktopFramesChainNeighboursInTheirOwnPointSizes) {
  // Focus with three others of unequal point sizes: the column starts where
  // the main display ends, each display right below the one above it.
  const TileArrangement arrangement{Style::focus, 1, {}};
  auto frames = arrangement.desktopFrames(4, 1920, 1080, DisplayPosition::right,
                                          pointSizes({{500, 300}, {1000, 800}, {600, 200}, {400, 250}}));
  // The column takes its x from the main display's 1000 points, and y adds up the heights above:
  // 0, then 300, then 300 + 200 = 500. The pixel heights of the picture play no part.
  const Frames expected = {{1, {0, 0, 1000, 800}},
                           {0, {1000, 0, 500, 300}},
                           {2, {1000, 300, 600, 200}},
                           {3, {1000, 500, 400, 250}}};
  EXPECT_EQ(frames, expected);
}

TEST(TileLayout, CountsAndGridOffsets) {
  // Counts of 3 and 0 fall back to a single tile, and width stays the picture's 10 for two tiles
  // rather than a half share.
  EXPECT_EQ(TileLayout(3, 1920, 1080), TileLayout(1, 1920, 1080));
  EXPECT_EQ(TileLayout(0, 10, 20).count, 1);
  EXPECT_EQ(TileLayout(4, 10, 20).count, 4);
  EXPECT_EQ(TileLayout(2, 10, 20).width, 10);

  const TileLayout four(4, 1920, 1080);
  const Point expected[] = {{0, 0}, {960, 0}, {0, 540}, {960, 540}};
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(four.desktopOffset(i, {960, 540}), expected[i]);
  // With one column, tile 1 lands a full tile height below tile 0 instead of beside it.
  EXPECT_EQ(TileLayout(1, 1920, 1080).desktopOffset(1, {960, 540}), (Point{0, 540}));
}

// Malformed text is reported as a test failure but does not stop the test, and whatever was read
// is returned. The builder's default settings accept a bare string or null as the whole text,
// which the bad-form cases need.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

TEST(TileArrangement, StoredFormRoundTrips) {
  // Values no layout could use must survive storage unchanged: a negative main, hidden tiles
  // beyond any count, and a main too large for 32 bits.
  const TileArrangement arrangements[] = {
      {}, {Style::focus, 1, {0}}, {Style::full, -3, {7, 2, 0}}, {Style::even, 9000000000, {-1}}};
  for (const auto& arrangement : arrangements) {
    Json::Value json = arrangement.json();
    EXPECT_EQ(json["style"].asString(), TileArrangement::rawValue(arrangement.style));
    EXPECT_EQ(TileArrangement::decode(json), arrangement);
  }
  EXPECT_EQ(TileArrangement::decode(parse(R"({"style": "focus", "main": 1, "hidden": [0]})")),
            (TileArrangement{Style::focus, 1, {0}}));
  // Not range-checked; repeats collapse; unknown members are ignored.
  EXPECT_EQ(TileArrangement::decode(parse(R"({"hidden": [3, 3, 12], "main": 40, "style": "full", "x": 1})")),
            (TileArrangement{Style::full, 40, {3, 12}}));
  EXPECT_EQ(TileArrangement::decode(parse(R"({"style": "even", "main": 2.0, "hidden": []})")),
            (TileArrangement{Style::even, 2, {}}));
}

TEST(TileArrangement, BadStoredFormsDoNotDecode) {
  // Decoding is all or nothing: one missing member, wrong type or bad element in hidden rejects
  // the whole value, with no default filled in. Style names are case-sensitive, and numbers must
  // be whole and fit a signed 64-bit integer, so 18446744073709551615 is refused while 2.0 is
  // accepted above.
  const char* stored[] = {
      R"({"style": "grid", "main": 0, "hidden": []})",
      R"({"style": "Even", "main": 0, "hidden": []})",
      R"({"main": 0, "hidden": []})",
      R"({"style": "even", "hidden": []})",
      R"({"style": "even", "main": 0})",
      R"({"style": 1, "main": 0, "hidden": []})",
      R"({"style": "even", "main": "0", "hidden": []})",
      R"({"style": "even", "main": 0.5, "hidden": []})",
      R"({"style": "even", "main": true, "hidden": []})",
      R"({"style": "even", "main": null, "hidden": []})",
      R"({"style": "even", "main": 18446744073709551615, "hidden": []})",
      R"({"style": "even", "main": 0, "hidden": {}})",
      R"({"style": "even", "main": 0, "hidden": [1, "2"]})",
      R"({"style": "even", "main": 0, "hidden": [1.5]})",
      R"({"style": "even", "main": 0, "hidden": [null]})",
      R"(["even", 0, []])",
      R"("even")",
      R"(null)",
  };
  for (const char* text : stored) {
    EXPECT_EQ(TileArrangement::decode(parse(text)), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace pelorin
