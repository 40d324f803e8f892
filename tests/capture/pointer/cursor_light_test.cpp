/*
 * Checks the two things a pointer is drawn from: a light, which holds the tables between coded
 * values and linear light, and a layer, which is the pointer image scaled and stored in linear
 * light. A picture's colour tags give a key, the key selects the light, and shape plus scale
 * select the layer. The tables are compared with LittleCMS and with the BT.709 formula, the layers
 * with values worked out by hand. The last test covers how finished lights and layers are reused
 * while new ones are prepared in the background.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "capture/cursor_overlay.h"
#include "overlay_fixture.h"
#include "support/process.h"

namespace pelorin {
namespace {

using Space = CursorOverlay::Space;
using Key = CursorOverlay::Light::Key;

// The transfer tag picks the space and the matrix tag the pair of red and blue luma weights,
// independently of each other. Matrix values 0, 2 and 7 end with the 709 pair, and transfer 2 is
// treated as sRGB.
TEST(CursorLightTest, KeyFromThePicturesColourTags) {
  struct Case {
    int matrix, transfer;
    Key expected;
  } cases[] = {
      {1, 1, {Space::bt709, 0.2126f, 0.0722f, false}},
      {5, 6, {Space::bt709, 0.299f, 0.114f, false}},
      {6, 14, {Space::bt709, 0.299f, 0.114f, false}},
      {9, 15, {Space::bt709, 0.2627f, 0.0593f, false}},
      {7, 13, {Space::srgb, 0.2126f, 0.0722f, false}},  // SMPTE 240M: the 709 pair
      {2, 2, {Space::srgb, 0.2126f, 0.0722f, false}},   // unspecified
      {0, 8, {Space::linear, 0.2126f, 0.0722f, false}},
      {1, 16, {Space::other, 0.2126f, 0.0722f, false}},
  };
  for (const auto& c : cases) {
    auto picture = video::Picture::make(2, 2);
    picture->attachments = {1, c.transfer, c.matrix};
    EXPECT_EQ(CursorOverlay::lightKey(*picture), c.expected) << c.matrix << "/" << c.transfer;
  }
}

// Values through LittleCMS's own sRGB profile: grey in, Y of XYZ out (and
// back), which is linear light for grey.
std::vector<double> throughLittleCms(const std::vector<double>& values, bool decode) {
  std::ostringstream input;
  input.precision(9);
  for (double v : values) {
    if (decode) {
      input << v * 255 << ' ' << v * 255 << ' ' << v * 255 << '\n';
    } else {
      // 96.42, 100 and 82.49 are the D50 white point in percent. Scaling the three by the same
      // factor keeps the colour neutral, so one channel of the answer is enough.
      input << v * 96.42 << ' ' << v * 100 << ' ' << v * 82.49 << '\n';
    }
  }
  auto result = testing::runProcess({"transicc", "-n", "-i", decode ? "*sRGB" : "*XYZ", "-o", decode ? "*XYZ" : "*sRGB"},
                                    input.str());
  std::vector<double> out;
  // Reading stops at the first line that is not three numbers, so a failed run gives a short
  // vector. Callers compare the sizes before they index into it.
  std::istringstream lines(result.output);
  double a, b, c;
  while (lines >> a >> b >> c) out.push_back(decode ? b / 100 : b / 255);
  return out;
}

TEST(CursorLightTest, SrgbTablesFollowLittleCms) {
  auto light = CursorOverlay::makeLight(Space::srgb, false, 1, 0.2126f, 0.0722f);
  ASSERT_EQ(light.decode.size(), 16384u);
  ASSERT_EQ(light.encode.size(), 4096u);
  EXPECT_EQ(light.linear, Space::linear);
  // The sRGB curve changes from its straight to its power part at 0.04045, and 0.04045 × 16383 =
  // 662.7, so 662 and 663 lie on either side of the join.
  const std::vector<int> decodeAt = {0, 1, 100, 662, 663, 700, 2000, 4096, 8191, 12000, 16000, 16383};
  // The join in linear light is at 0.0031308, whose root times 4095 is 229.1; hence 229 and 230.
  const std::vector<int> encodeAt = {0, 1, 3, 10, 100, 229, 230, 1000, 2048, 3000, 4000, 4095};
  std::vector<double> coded, roots;
  for (int i : decodeAt) coded.push_back(i / 16383.0);
  // The encode table is indexed by the square root of light, so entry j stands for (j / 4095)².
  // This puts more entries near black, where the curve is steepest.
  for (int j : encodeAt) roots.push_back((j / 4095.0) * (j / 4095.0));
  auto decoded = throughLittleCms(coded, true);
  auto encoded = throughLittleCms(roots, false);
  ASSERT_EQ(decoded.size(), decodeAt.size()) << "transicc (liblcms2-utils) missing?";
  ASSERT_EQ(encoded.size(), encodeAt.size());
  for (std::size_t k = 0; k < decodeAt.size(); ++k)
    EXPECT_NEAR(light.decode[decodeAt[k]], decoded[k], 1e-4) << "decode " << decodeAt[k];
  for (std::size_t k = 0; k < encodeAt.size(); ++k)
    EXPECT_NEAR(light.encode[encodeAt[k]], encoded[k], 1e-4) << "encode " << encodeAt[k];
  EXPECT_EQ(light.decode[0], 0.f);
  EXPECT_NEAR(light.decode[16383], 1.f, 1e-6);
  EXPECT_NEAR(light.encode[4095], 1.f, 1e-6);
}

TEST(CursorLightTest, Bt709TablesFollowItsFormula) {
  auto light = CursorOverlay::makeLight(Space::bt709, false, 1, 0.2126f, 0.0722f);
  auto oetf = [](double l) { return l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099; };
  // The formula switches at 0.018, and √0.018 × 4095 = 549.4, so 549 takes the straight part and
  // 550 the power part.
  for (int j : {0, 1, 100, 549, 550, 1000, 2000, 3000, 4095}) {
    double l = (j / 4095.0) * (j / 4095.0);
    EXPECT_NEAR(light.encode[j], oetf(l), 1e-5) << "encode " << j;
  }
  // Decoding undoes the formula.
  for (int i : {0, 1, 1000, 1326, 1327, 5000, 10000, 16383}) {
    double v = i / 16383.0;
    EXPECT_NEAR(oetf(light.decode[i]), v, 1e-5) << "decode " << i;
  }
}

TEST(CursorLightTest, SpacesWithoutALinearVariantConvertAsThemselves) {
  for (Space space : {Space::linear, Space::other}) {
    // For these two spaces asking for the linear variant changes nothing but the flag in the key.
    // Decode is then the identity, while encode still has to square its index because it is
    // indexed by the root.
    auto light = CursorOverlay::makeLight(space, true, 3, 0.299f, 0.114f);
    EXPECT_EQ(light.linear, space);
    EXPECT_EQ(light.key, (Key{space, 0.299f, 0.114f, true}));
    EXPECT_EQ(light.id, 3u);
    for (int i : {0, 5000, 16383}) EXPECT_FLOAT_EQ(light.decode[i], i / 16383.f);
    for (int j : {0, 2000, 4095}) EXPECT_FLOAT_EQ(light.encode[j], (j / 4095.f) * (j / 4095.f));
  }
}

TEST(CursorLayerTest, GeometryFollowsPointSizeScaleAndHotSpot) {
  testing::OverlayFixture f;
  // A 16 × 24-point pointer held as a 64 × 96 bitmap.
  auto image = std::make_shared<platform::PointerImage>(
      *platform::PointerImage::make(64, 96, {4, 4}, std::vector<std::uint32_t>(64 * 96, 0xff000000u)));
  // The size in points differs from the bitmap's 64 × 96 pixels. Layer sizes must follow the
  // points: at scale 1 the layer is 16 × 24.
  image->pointWidth = 16;
  image->pointHeight = 24;
  // Edges are rounded outwards. With hot spot y = 3 at 1.5 the top is at -4.5 and the bottom at
  // -4.5 + 36 = 31.5, which become -5 and 32, so the layer is 37 high instead of 36.
  struct Case {
    platform::DisplayPoint hotSpot;
    double scale;
    int width, height, left, top;
  } cases[] = {
      {{4, 4}, 1.5, 24, 36, -6, -6},
      {{4, 3}, 1.5, 24, 37, -6, -5},
      {{0, 0}, 1, 16, 24, 0, 0},
      {{16, 24}, 2.5, 40, 60, -40, -60},
  };
  const Key key;
  for (const auto& c : cases) {
    // Every shape comes with an image of its own; layers are reused by image.
    CursorOverlay::Shape shape{std::make_shared<const platform::PointerImage>(*image), c.hotSpot, 16, 24, 1};
    f.overlay->prepare(key, {shape, c.scale});
    auto chosen = f.overlay->layers(key, {shape, c.scale});
    ASSERT_TRUE(chosen.layer);
    const auto& layer = *chosen.layer;
    EXPECT_EQ(layer.width, c.width) << c.hotSpot.y;
    EXPECT_EQ(layer.height, c.height) << c.hotSpot.y;
    EXPECT_EQ(layer.left, c.left) << c.hotSpot.y;
    EXPECT_EQ(layer.top, c.top) << c.hotSpot.y;
    // The planes carry a border of one pixel on every side: the 24 × 36 layer stores 26 × 38 = 988
    // values.
    EXPECT_EQ(layer.kept.size(), std::size_t(c.width + 2) * std::size_t(c.height + 2));
  }
}

TEST(CursorLayerTest, RasterisesInPremultipliedLinearLight) {
  auto placed = [](std::vector<std::string> rows, double scale, std::uint32_t grey = 0) {
    auto image = testing::pointerImage(rows, {0, 0});
    // Replaces opaque white with the given grey; 0 leaves the image as it is.
    for (auto& pixel : image.pixels)
      if (pixel == 0xffffffffu && grey) pixel = grey;
    return CursorOverlay::render({std::make_shared<const platform::PointerImage>(image), scale, 0, 0});
  };
  // Pixel centres at scale 1 fall on the bitmap's own pixels.
  auto layer = placed({"#w", "h "}, 1);
  ASSERT_EQ(layer.width, 2);
  ASSERT_EQ(layer.height, 2);
  // Turns layer coordinates into an index past the border. For this 2 × 2 layer a stored row has 4
  // values, so (0, 0) is at 5 and (1, 1) at 10; -1 and 2 reach the border itself.
  auto at = [&](int x, int y) { return std::size_t(y + 1) * (layer.width + 2) + std::size_t(x + 1); };
  EXPECT_EQ(layer.kept[at(0, 0)], 0.f);
  EXPECT_EQ(layer.red[at(0, 0)], 0.f);
  EXPECT_EQ(layer.kept[at(1, 0)], 0.f);
  EXPECT_FLOAT_EQ(layer.green[at(1, 0)], 1.f);
  // kept is the share of the picture that shows through, one minus the alpha: 0 under opaque
  // pixels, 1 where the pointer is transparent. The half-transparent pixel has alpha 128.
  EXPECT_NEAR(layer.kept[at(0, 1)], 1 - 128 / 255.f, 1e-6);
  EXPECT_EQ(layer.blue[at(0, 1)], 0.f);
  EXPECT_EQ(layer.kept[at(1, 1)], 1.f);
  EXPECT_EQ(layer.red[at(1, 1)], 0.f);
  for (int x = -1; x <= 2; ++x) {
    EXPECT_EQ(layer.kept[at(x, -1)], 1.f) << "border";
    EXPECT_EQ(layer.kept[at(x, 2)], 1.f) << "border";
  }

  // Grey 128 is decoded from sRGB, not taken as it is coded.
  auto grey = placed({"w"}, 1, 0xff808080u);
  // A 1 × 1 layer is stored as 3 × 3 with its border, so index 4 is its centre.
  EXPECT_NEAR(grey.red[4], 0.2158605, 1e-5);

  // Doubled: bilinear between pixel centres, transparent beyond the edges
  // (0.75 of the row in both rows).
  auto doubled = placed({"# "}, 2);
  ASSERT_EQ(doubled.width, 4);
  ASSERT_EQ(doubled.height, 2);
  // Column centres fall at -0.25, 0.25, 0.75 and 1.25 in the bitmap, so the black pixel weighs
  // 0.75, 0.75, 0.25 and 0. Times 0.75 for the row that is 0.5625, 0.5625, 0.1875 and 0, and kept
  // is one minus that.
  const float kept[] = {0.4375f, 0.4375f, 0.8125f, 1.f};
  for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(doubled.kept[std::size_t(2) * 6 + std::size_t(x + 1)], kept[x]) << x;
}

TEST(CursorLayerTest, OversizedOrUnplaceableImagesGiveTheEmptyLayer) {
  auto image = std::make_shared<const platform::PointerImage>(testing::pointerImage({"#"}, {0, 0}));
  // Sizes must be checked as floating point before they are converted to integers, as 1e300, NaN
  // and infinity have no integer value. Scale 4000 is finite but would make a 4000 × 4000 layer
  // from one pixel.
  struct Case {
    double scale, x;
  } cases[] = {{4000, 0}, {1e300, 0}, {std::nan(""), 0}, {1, INFINITY}, {0, 0}, {-1, 0}};
  for (const auto& c : cases) {
    auto layer = CursorOverlay::render({image, c.scale, c.x, 0});
    EXPECT_EQ(layer.width, 0) << c.scale;
    EXPECT_TRUE(layer.kept.empty()) << c.scale;
  }
  EXPECT_FALSE(platform::PointerImage::make(4000, 4000, {0, 0}, {})) << "refused before any pixel is copied";
}

TEST(CursorLayerTest, PreparingReusesLightsAndLayersAndAlwaysCounts) {
  testing::OverlayFixture f;
  auto image = std::make_shared<const platform::PointerImage>(testing::pointerImage({"#w", "w#"}, {1, 1}));
  CursorOverlay::Shape shape{image, {1, 1}, 2, 2, 1};
  const Key srgb{Space::srgb, 0.2126f, 0.0722f, false}, bt709{Space::bt709, 0.2126f, 0.0722f, false};

  // Although it returns nothing yet, this call queues the first preparation. The five calls below
  // find it still pending and add no other.
  EXPECT_FALSE(f.overlay->layers(srgb, {shape, 2}).light) << "nothing before the first preparation";
  for (int i = 0; i < 5; ++i) f.overlay->layers(srgb, {shape, 2});
  testing::OverlayFixture::settle();
  EXPECT_EQ(f.overlay->prepared(), 1u) << "one preparation queued at a time";

  auto first = f.overlay->layers(srgb, {shape, 2});
  ASSERT_TRUE(first.light && first.layer);
  EXPECT_EQ(first.light->id, 1u);
  f.overlay->prepare(srgb, {shape, 2});
  auto again = f.overlay->layers(srgb, {shape, 2});
  EXPECT_EQ(again.light, first.light);
  EXPECT_EQ(again.layer, first.layer);
  EXPECT_EQ(f.overlay->prepared(), 2u);

  // Another key: the old light and layer serve until the new ones are ready.
  auto stale = f.overlay->layers(bt709, {shape, 2});
  EXPECT_EQ(stale.light, first.light);
  EXPECT_EQ(stale.layer, first.layer);
  testing::OverlayFixture::settle();
  auto fresh = f.overlay->layers(bt709, {shape, 2});
  EXPECT_EQ(fresh.light->id, 2u);
  EXPECT_EQ(fresh.light->key, bt709);
  EXPECT_NE(fresh.layer, first.layer) << "a layer is never combined with a newer light";

  // Another scale keeps the light, another image object makes a new layer.
  f.overlay->prepare(bt709, {shape, 3});
  auto scaled = f.overlay->layers(bt709, {shape, 3});
  EXPECT_EQ(scaled.light, fresh.light);
  EXPECT_EQ(scaled.layer->width, 6);
  auto copy = shape;
  // Equal pixels in a new object do not count as the same image; reuse goes by the object.
  copy.image = std::make_shared<const platform::PointerImage>(*image);
  f.overlay->prepare(bt709, {copy, 3});
  EXPECT_NE(f.overlay->layers(bt709, {copy, 3}).layer, scaled.layer);
  // One from the first queued request, one from the repeated prepare, one queued for bt709, then
  // scale 3 and the copied image. Preparations that reuse everything are counted as well.
  EXPECT_EQ(f.overlay->prepared(), 5u);
}

}  // namespace
}  // namespace pelorin
