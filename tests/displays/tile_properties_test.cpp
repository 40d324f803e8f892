// Invariants over every arrangement the tile controls can reach, for every
// picture size a quality can have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "displays/tile_plan.h"

namespace pelorin {
namespace {

// The presets, the edges of the custom range (even sizes of 640…1920 by
// 360…1080) and an even grid through it.
std::vector<std::pair<std::int64_t, std::int64_t>> pictureSizes(bool withGrid) {
  std::vector<std::pair<std::int64_t, std::int64_t>> sizes = {
      {1280, 720}, {1360, 768}, {1920, 1080}, {1024, 768}, {1280, 800}, {1280, 1024},
      {1366, 768}, {1440, 900}, {1600, 900},  {1680, 1050}, {3840, 2160}};
  for (std::int64_t w : {640, 642, 1918, 1920}) {
    for (std::int64_t h : {360, 362, 1078, 1080}) sizes.emplace_back(w, h);
  }
  if (withGrid) {
    for (std::int64_t w = 640; w <= 1920; w += 58) {
      for (std::int64_t h = 360; h <= 1080; h += 38) sizes.emplace_back(w, h);
    }
  }
  return sizes;
}

std::vector<TileArrangement> arrangements(std::int64_t count) {
  std::vector<TileArrangement> result;
  for (auto style : TileArrangement::allStyles) {
    for (std::int64_t main = -1; main <= count; ++main) {
      for (std::int64_t mask = 0; mask < (1 << count); ++mask) {
        std::set<std::int64_t> hidden;
        for (std::int64_t tile = 0; tile < count; ++tile) {
          if (mask & (1 << tile)) hidden.insert(tile);
        }
        result.push_back({style, main, hidden});
        hidden.insert(count + 3);  // out of range: ignored
        result.push_back({style, main, hidden});
      }
    }
  }
  return result;
}

bool isEven(double v) { return std::fmod(v, 2.0) == 0.0; }

bool overlap(const Rect& a, const Rect& b) {
  return a.minX() < b.maxX() && b.minX() < a.maxX() && a.minY() < b.maxY() && b.minY() < a.maxY();
}

TEST(TileProperties, TilesLieInsideThePictureWithoutOverlapping) {
  for (auto [width, height] : pictureSizes(true)) {
    for (std::int64_t count : TileLayout::counts) {
      for (const auto& arrangement : arrangements(count)) {
        auto frames = arrangement.frames(count, width, height);
        auto where = [&] {
          return ::testing::Message() << width << "x" << height << " count " << count << " "
                                      << TileArrangement::rawValue(arrangement.style) << " main "
                                      << arrangement.main << " hidden " << arrangement.hidden.size();
        };
        ASSERT_FALSE(frames.empty()) << where();
        for (const auto& [tile, r] : frames) {
          ASSERT_TRUE(tile >= 0 && tile < count) << where();
          ASSERT_TRUE(r.minX() >= 0 && r.minY() >= 0 && r.maxX() <= width && r.maxY() <= height) << where();
          ASSERT_TRUE(r.width > 0 && r.height > 0) << where();
          // Even positions and sizes keep the chroma samples of the picture aligned.
          ASSERT_TRUE(isEven(r.x) && isEven(r.y) && isEven(r.width) && isEven(r.height)) << where();
          for (const auto& [other, s] : frames) {
            if (other != tile) {
              ASSERT_FALSE(overlap(r, s)) << where() << " tiles " << tile << ", " << other;
            }
          }
        }
        if (arrangement.style != TileArrangement::Style::full && !arrangement.shown(count).empty()) {
          ASSERT_EQ(frames.size(), arrangement.shown(count).size()) << where();
        }
        // Every drawn size is one allSizes lists, so every display mode a session needs is created.
        static thread_local std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, std::vector<Size>> all;
        auto& sizes = all[{count, width, height}];
        if (sizes.empty()) sizes = TileArrangement::allSizes(count, width, height);
        for (const auto& [tile, r] : frames) {
          ASSERT_NE(std::find(sizes.begin(), sizes.end(), r.size()), sizes.end()) << where();
        }
      }
    }
  }
}

TEST(TileProperties, EveryTileGetsADesktopFrameAndACreationList) {
  for (auto [width, height] : pictureSizes(false)) {
    for (std::int64_t count : TileLayout::counts) {
      for (std::int64_t percent : DisplayReadability::steps) {
        TilePlan base{count, width, height, {}, DisplayReadability(percent)};
        auto all = base.allPointSizes();
        for (std::size_t i = 1; i < all.size(); ++i) ASSERT_GE(all[i - 1].area(), all[i].area());
        std::set<std::pair<std::int64_t, std::int64_t>> checkedRasters;
        for (const auto& arrangement : arrangements(count)) {
          TilePlan plan = base;
          plan.arrangement = arrangement;
          auto where = [&] {
            return ::testing::Message() << width << "x" << height << " count " << count << " " << percent << "% "
                                        << TileArrangement::rawValue(arrangement.style) << " main "
                                        << arrangement.main;
          };
          // Every tile's display gets a place, and no two displays overlap on the desktop.
          for (auto position : display_position::allCases) {
            auto frames = plan.desktopFrames(position);
            ASSERT_EQ(frames.size(), static_cast<std::size_t>(count)) << where();
            for (const auto& [tile, r] : frames) {
              for (const auto& [other, s] : frames) {
                if (other != tile) {
                  ASSERT_FALSE(overlap(r, s)) << where() << " " << display_position::rawValue(position);
                }
              }
            }
          }
          for (std::int64_t tile = 0; tile < count; ++tile) {
            // The list depends on the plan only through the tile's raster.
            if (!checkedRasters.insert(std::pair(plan.raster(tile).width, plan.raster(tile).height)).second) continue;
            auto list = plan.pointSizes(tile);
            // Starts with a size whose HiDPI pixels cover the picture, lists each size once,
            // and holds every size any other arrangement or text size could need.
            ASSERT_TRUE(2 * list.front().width >= width && 2 * list.front().height >= height) << where();
            auto sorted = list;
            auto key = [](VirtualScreen::PointSize s) { return std::pair(s.width, s.height); };
            std::sort(sorted.begin(), sorted.end(), [&](auto a, auto b) { return key(a) < key(b); });
            ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << where();
            auto points = VirtualScreen::points(plan.raster(tile));
            if (points.width >= 160 && points.height >= 90) {
              ASSERT_NE(std::find(list.begin(), list.end(), points), list.end()) << where();
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelorin
