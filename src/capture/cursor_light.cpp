// Colour keys, transfer tables and pointer layers: what the blender needs,
// made on the render queue, never on the capture queue.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "capture/cursor_overlay.h"

namespace pelorin {
namespace {

// The transfer curves, coded value ↔ linear light, on [0, 1].
double srgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double srgbFromLinear(double l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }
double bt709ToLinear(double v) { return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45); }
double bt709FromLinear(double l) { return l < 0.018 ? 4.5 * l : 1.099 * std::pow(l, 0.45) - 0.099; }

double toLinear(CursorOverlay::Space space, double v) {
  switch (space) {
    case CursorOverlay::Space::srgb: return srgbToLinear(v);
    case CursorOverlay::Space::bt709: return bt709ToLinear(v);
    // Spaces without a curve here pass through unchanged, in this direction and in fromLinear().
    default: return v;
  }
}

double fromLinear(CursorOverlay::Space space, double l) {
  switch (space) {
    case CursorOverlay::Space::srgb: return srgbFromLinear(l);
    case CursorOverlay::Space::bt709: return bt709FromLinear(l);
    default: return l;
  }
}

}  // namespace

// Unlisted codes still give a usable key: the matrix falls back to the default weights, and the
// transfer becomes Space::other, whose values are blended as coded.
CursorOverlay::Light::Key CursorOverlay::lightKey(const video::Picture& picture) {
  Light::Key key;
  switch (picture.attachments.matrix) {
    case 5:
    case 6: key.kr = 0.299f, key.kb = 0.114f; break;
    case 9: key.kr = 0.2627f, key.kb = 0.0593f; break;
    default: key.kr = 0.2126f, key.kb = 0.0722f; break;
  }
  switch (picture.attachments.transfer) {
    case 1:
    case 6:
    case 14:
    case 15: key.space = Space::bt709; break;
    case 2:  // unspecified
    case 13: key.space = Space::srgb; break;
    case 8: key.space = Space::linear; break;
    default: key.space = Space::other; break;
  }
  // Our pictures are NV12 in video range.
  key.fullRange = false;
  return key;
}

// Space::other maps to itself, so both tables of such a light are built without any transfer
// curve.
CursorOverlay::Space CursorOverlay::linearOf(Space space) {
  return space == Space::bt709 || space == Space::srgb ? Space::linear : space;
}

std::vector<float> CursorOverlay::curve(const std::vector<float>& values, Space from, Space to) {
  std::vector<float> result(values.size());
  std::transform(values.begin(), values.end(), result.begin(),
                 [&](float v) { return static_cast<float>(fromLinear(to, toLinear(from, v))); });
  return result;
}

CursorOverlay::Light CursorOverlay::makeLight(Space space, bool fullRange, std::uint64_t id, float kr, float kb) {
  Light light;
  light.key = Light::Key{space, kr, kb, fullRange};
  light.id = id;
  light.linear = linearOf(space);
  std::vector<float> coded(Light::kDecodeSize);
  // Entry i stands for the coded value i / (size - 1), so both ends, 0 and 1, are exact entries.
  for (int i = 0; i < Light::kDecodeSize; ++i) coded[i] = static_cast<float>(i) / (Light::kDecodeSize - 1);
  light.decode = curve(coded, space, light.linear);
  std::vector<float> roots(Light::kEncodeSize);
  // This table is indexed by the square root of linear light, which gives dark tones, where the
  // curves are steep, more entries. The blender looks up light 0.25 at 0.5 × 4095 + 0.5 = 2048;
  // squaring the root here undoes its sqrt.
  for (int j = 0; j < Light::kEncodeSize; ++j) {
    float root = static_cast<float>(j) / (Light::kEncodeSize - 1);
    roots[j] = root * root;
  }
  light.encode = curve(roots, light.linear, space);
  return light;
}

// Resamples the bitmap bilinearly onto the whole pixels it touches, in premultiplied linear light.
// Unusable input returns the layer as default-constructed, before any size or sample is set.
CursorOverlay::Layer CursorOverlay::render(const Placed& placed) {
  Layer layer;
  if (!placed.image || !(placed.scale > 0)) return layer;
  const platform::PointerImage& image = *placed.image;
  const double k = placed.scale;
  const double right = placed.x + k * image.width, bottom = placed.y + k * image.height;
  if (!std::isfinite(placed.x) || !std::isfinite(placed.y) || !std::isfinite(right) || !std::isfinite(bottom))
    return layer;
  // The box grows outwards to whole pixels: x = 10.3 with 8 columns at scale 1.5 ends at 22.3, so
  // the layer spans 10 to 23 and is 13 wide.
  const double left = std::floor(placed.x), top = std::floor(placed.y);
  const double w = std::ceil(right) - left, h = std::ceil(bottom) - top;
  // Negating the comparison also refuses a NaN area. The 1e9 limit keeps left and top within int
  // for the casts below.
  if (!(w * h < static_cast<double>(platform::kMaxPointerPixels)) || w < 1 || h < 1 ||
      std::abs(left) > 1e9 || std::abs(top) > 1e9)
    return layer;
  const int width = static_cast<int>(w), height = static_cast<int>(h);
  if (image.pixels.size() < static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    return layer;

  // The bitmap in premultiplied linear light: colour un-premultiplied,
  // decoded as sRGB, premultiplied again.
  const int iw = image.width, ih = image.height;
  std::vector<float> source(static_cast<std::size_t>(iw) * ih * 4);
  for (std::size_t p = 0; p < static_cast<std::size_t>(iw) * ih; ++p) {
    std::uint32_t argb = image.pixels[p];
    float a = static_cast<float>(argb >> 24) / 255.f;
    float* s = &source[p * 4];
    s[3] = a;
    for (int channel = 0; channel < 3; ++channel) {
      float premultiplied = static_cast<float>((argb >> (16 - 8 * channel)) & 0xff) / 255.f;
      // Alpha 0x80 with colour 0x40 gives 0.251 / 0.502 = 0.5, which decodes to about 0.214 and is
      // stored as about 0.107. The min catches colours greater than their alpha, and zero alpha
      // never reaches the division.
      s[channel] = a > 0 ? static_cast<float>(srgbToLinear(std::min(1.f, premultiplied / a))) * a : 0.f;
    }
  }
  auto at = [&](int u, int v, int channel) -> float {
    if (u < 0 || v < 0 || u >= iw || v >= ih) return 0.f;  // transparent outside
    return source[(static_cast<std::size_t>(v) * iw + u) * 4 + channel];
  };

  const std::size_t samples = static_cast<std::size_t>(width + 2) * static_cast<std::size_t>(height + 2);
  layer.width = width;
  layer.height = height;
  layer.left = static_cast<int>(left);
  layer.top = static_cast<int>(top);
  layer.red.assign(samples, 0.f);
  layer.green.assign(samples, 0.f);
  layer.blue.assign(samples, 0.f);
  // kept is the share of the picture that shows through, so 1 means uncovered. The loops below
  // never write the border, which therefore stays transparent.
  layer.kept.assign(samples, 1.f);
  for (int r = 0; r < height; ++r) {
    // Bitmap coordinates of this row's pixel centres.
    double v = (top + r + 0.5 - placed.y) / k - 0.5;
    // Needs floor, as a cast would round negative values towards zero. With placed.y = 0 and k =
    // 1.5 the first row has v = -0.167, so v0 = -1 and fv = 0.833: bitmap row 0 weighs 0.833 and
    // the rest is transparent, which softens the edge.
    int v0 = static_cast<int>(std::floor(v));
    float fv = static_cast<float>(v - v0);
    for (int c = 0; c < width; ++c) {
      double u = (left + c + 0.5 - placed.x) / k - 0.5;
      int u0 = static_cast<int>(std::floor(u));
      float fu = static_cast<float>(u - u0);
      float value[4];
      for (int channel = 0; channel < 4; ++channel) {
        float upper = at(u0, v0, channel) * (1 - fu) + at(u0 + 1, v0, channel) * fu;
        float lower = at(u0, v0 + 1, channel) * (1 - fu) + at(u0 + 1, v0 + 1, channel) * fu;
        value[channel] = upper * (1 - fv) + lower * fv;
      }
      // Skips the border row and column: with a width of 13, the first pixel is sample 16.
      std::size_t i = static_cast<std::size_t>(r + 1) * (width + 2) + c + 1;
      layer.red[i] = value[0];
      layer.green[i] = value[1];
      layer.blue[i] = value[2];
      float a = value[3];
      // Uncovered pixels get exactly 1, since the blender skips a block only when none of its four
      // values is below 1. Alpha that rounding has pushed above 1 must not make kept negative.
      layer.kept[i] = a <= 0 ? 1.f : (a > 1 ? 0.f : 1.f - a);
    }
  }
  return layer;
}

// Takes a snapshot under the lock, builds what is out of date without holding it, then publishes.
// Table and bitmap work thus never keeps another user of the lock waiting. Calls should not
// overlap, as each publishes what it built from its own snapshot.
void CursorOverlay::prepare(const Light::Key& key, const Sizing& pointer) {
  std::shared_ptr<const Light> light;
  std::optional<PointerLayer> pointerLayer;
  {
    std::lock_guard lock(lock_);
    light = light_;
    pointerLayer = pointerLayer_;
  }
  if (!light || !(light->key == key)) {
    // The new id also outdates the cached pointer layer, which remembers the id of the light it
    // was made for.
    ++lights_;
    light = std::make_shared<const Light>(makeLight(key.space, key.fullRange, lights_, key.kr, key.kb));
  }
  const Shape& shape = pointer.shape;
  // The pointer's position is not part of this test: the layer is relative to the hot spot and
  // blend() adds the position, so mere movement renders nothing.
  if (!(pointerLayer && pointerLayer->light == light->id && pointerLayer->image == shape.image &&
        pointerLayer->scale == pointer.scale)) {
    Layer layer;
    if (shape.image && shape.image->width > 0) {
      // The pointer becomes its point size × scale whatever the bitmap's
      // resolution, with the hot spot at the origin.
      double k = shape.width * pointer.scale / shape.image->width;
      // A shape 24 wide with a 48-pixel bitmap at scale 1.5 gives k = 0.75. A hot spot at x = 4
      // places the bitmap at -6, so blending at x = 100 starts at column 94.
      layer = render(Placed{shape.image, k, -pointer.scale * shape.hotSpot.x, -pointer.scale * shape.hotSpot.y});
    }
    pointerLayer = PointerLayer{shape.image, pointer.scale, light->id, std::make_shared<const Layer>(std::move(layer))};
  }
  // Light and layer change under one lock, so a reader holding it never sees a layer paired with
  // the wrong light.
  std::lock_guard lock(lock_);
  light_ = light;
  pointerLayer_ = pointerLayer;
  preparing_ = false;
  ++prepared_;
}

// One queue serves every overlay in the process; it is created on first use.
base::SerialQueue& CursorOverlay::renderQueue() {
  static base::SerialQueue queue("app.pelorin.pointer");
  return queue;
}

// Only the first call in the process queues work. Its results are discarded and no overlay's state
// is touched, so prepare() still builds its own light and layer.
void CursorOverlay::warmUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    renderQueue().async([] {
      Light light = makeLight(Space::srgb, false, 0, 0.2126f, 0.0722f);
      // Black at half opacity, 8 × 8, drawn 1.5 times as large.
      auto image = platform::PointerImage::make(8, 8, {0, 0}, std::vector<std::uint32_t>(64, 0x80000000u));
      if (image) render(Placed{std::make_shared<const platform::PointerImage>(std::move(*image)), 1.5, 0, 0});
      (void)light;  // made for the tables alone
    });
  });
}

}  // namespace pelorin
