#pragma once
// The enlarged pointer. While the user's pointer size is above 100 % and the
// overlay knows where the captured displays land in the outgoing picture, the
// capture stops drawing the system pointer and every picture passes through
// compose(), which blends a scaled copy of the current pointer in linear
// light into a copy of the picture.
//
// Threads: configure(), setRegions(), refreshShape() and the shape timer on
// the main queue; sample(), needsFrame(), compose() and the drawing path on
// the capture queue; prepare() on the render queue "app.pelorin.pointer".
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/main_queue.h"
#include "base/serial_queue.h"
#include "platform/display/display_server.h"
#include "platform/pointer/pointer_source.h"
#include "platform/video/picture.h"

namespace pelorin {

class CursorOverlay : public std::enable_shared_from_this<CursorOverlay> {
 public:
  // The pointer sizes offered to the user, in percent.
  static constexpr std::array<int, 5> steps{100, 150, 200, 250, 300};

  // Where one captured display lands in the outgoing picture.
  struct Region {
    platform::DisplayId displayID = 0;
    std::optional<platform::DisplayRect> rect;  // picture pixels; absent: the whole picture

    struct Shown {
      platform::DisplayRect rect;  // picture pixels
      double scale = 0;            // picture pixels per display point
      bool operator==(const Shown&) const = default;
    };
    // The display of `bounds` (points) fitted and centred into the target,
    // in a picture of the given pixel size. Nothing for empty bounds.
    std::optional<Shown> shown(const platform::DisplayRect& bounds, double pictureWidth, double pictureHeight) const;
    bool operator==(const Region&) const = default;
  };

  // The current system pointer image.
  struct Shape {
    std::shared_ptr<const platform::PointerImage> image;  // compared by identity
    platform::DisplayPoint hotSpot;                        // points from the top left
    double width = 0, height = 0;                          // points
    std::uint64_t serial = 0;
  };

  // One sample of the pointer state.
  struct Drawn {
    platform::DisplayPoint location;  // (0, 0) when not visible
    bool visible = false;
    int region = 0;
    std::uint64_t shape = 0;     // serial of the shape to draw, 0 when none
    std::uint64_t prepared = 0;  // `prepared` when visible, else 0
    bool operator==(const Drawn&) const = default;
  };

  // The coding a light converts from and to. Pictures here carry BT.709 or
  // sRGB primaries, so only the transfer curve matters; `other` is a curve
  // we do not know, which has no linear variant and so converts as itself.
  enum class Space { bt709, srgb, linear, other };

  // A colour key with its transfer tables.
  struct Light {
    struct Key {
      Space space = Space::srgb;
      float kr = 0.2126f, kb = 0.0722f;
      bool fullRange = false;
      bool operator==(const Key&) const = default;
    };
    static constexpr int kDecodeSize = 16384;
    static constexpr int kEncodeSize = 4096;

    Key key;
    std::uint64_t id = 0;
    Space linear = Space::linear;
    std::vector<float> decode;  // decode[i]: linear light of the coded value i / 16383
    std::vector<float> encode;  // encode[j]: coded value of the linear light (j / 4095)²
  };

  // A rasterised pointer: premultiplied linear-light colour and the share of
  // the picture that survives (1 − alpha), each (width + 2) × (height + 2)
  // samples with a one-sample border of colour 0 and kept 1.
  struct Layer {
    int width = 0, height = 0;
    int left = 0, top = 0;  // of the top-left pixel from the hot spot
    std::vector<float> red, green, blue, kept;
  };

  // What a layer is rasterised from: `image` with each bitmap pixel drawn
  // `scale` × `scale` picture pixels and its top-left corner at (x, y)
  // picture pixels from the hot spot.
  struct Placed {
    std::shared_ptr<const platform::PointerImage> image;
    double scale = 1;
    double x = 0, y = 0;
  };

  // A shape at a pointer scale (picture pixels per point of the image).
  struct Sizing {
    Shape shape;
    double scale = 1;
  };

  // The pointer to draw: where its hot spot falls, in picture pixels.
  struct Pointer {
    Shape shape;
    double scale = 1;
    platform::DisplayPoint tip;
  };

  struct Layers {
    std::shared_ptr<const Light> light;
    std::shared_ptr<const Layer> layer;
  };

  struct Environment {
    std::shared_ptr<platform::PointerSource> pointer;
    // Display bounds; null: the process's current display server.
    std::shared_ptr<platform::DisplayServer> displays;
    base::MainQueue* mainQueue = nullptr;  // for the shape timer
    // Uptime in nanoseconds; null: the steady clock.
    std::function<std::uint64_t()> uptime;
  };

  // Also queues the process's warm-up on first use.
  static std::shared_ptr<CursorOverlay> make(Environment environment);
  ~CursorOverlay();
  CursorOverlay(const CursorOverlay&) = delete;
  CursorOverlay& operator=(const CursorOverlay&) = delete;

  // Takes the overlay's lock itself: callers must not hold it. Drops regions
  // of display 0, clears `drawn` and counts the pointer as just moved.
  void configure(const std::vector<Region>& regions, int percent);
  // Keeps the percent and the last move.
  void setRegions(const std::vector<Region>& regions);
  void setPercent(int percent);  // also clears `drawn`
  bool isActive() const;

  std::optional<Drawn> sample();
  bool needsFrame();

  // Main queue.
  void refreshShape();
  void startFollowingShape();
  void stopFollowingShape();
  bool followsShape() const { return imageTimer_ != 0; }

  // Capture queue. The input itself, or a new picture with the pointer.
  std::shared_ptr<const video::Picture> compose(std::shared_ptr<const video::Picture> picture);
  std::shared_ptr<video::Picture> draw(const std::optional<Pointer>& pointer, const video::Picture& over);
  Layers layers(const Light::Key& key, const Sizing& pointer);
  std::shared_ptr<video::Picture> makeBuffer(const video::Picture& like);
  static void copy(const video::Picture& source, video::Picture& destination);
  // Interleaved byte pairs to two planes of rows × columns, and back.
  static void split(const std::uint8_t* pairs, std::ptrdiff_t rowBytes, int rows, int columns, std::uint8_t* first,
                    std::uint8_t* second);
  static void merge(const std::uint8_t* first, const std::uint8_t* second, int rows, int columns, std::uint8_t* pairs,
                    std::ptrdiff_t rowBytes);
  // The layer with its hot spot at (x, y). Only whole 2×2 blocks the layer
  // touches change.
  void blend(const Layer& layer, int x, int y, video::Picture& into, const Light& light);

  // Render queue.
  void prepare(const Light::Key& key, const Sizing& pointer);

  static Light::Key lightKey(const video::Picture& picture);
  static Light makeLight(Space space, bool fullRange, std::uint64_t id, float kr, float kb);
  static Space linearOf(Space space);
  static std::vector<float> curve(const std::vector<float>& values, Space from, Space to);
  // The pointer image decoded from sRGB into linear light, bilinear in
  // premultiplied light, over the whole pixels its placement covers. Empty
  // at 16,000,000 pixels or more.
  static Layer render(const Placed& placed);

  static base::SerialQueue& renderQueue();
  static void warmUp();

  // For tests and statistics.
  std::uint64_t prepared() const;
  std::optional<Drawn> drawn() const;
  std::optional<Shape> shape() const;
  std::vector<Region> regions() const;
  const video::PicturePool* pool() const { return pool_.get(); }

 private:
  explicit CursorOverlay(Environment environment);
  std::uint64_t now() const;
  bool activeLocked() const { return percent_ >= 101 && !regions_.empty(); }
  std::optional<platform::DisplayRect> boundsLocked(platform::DisplayId id);
  void queuePreparation(const Light::Key& key, const Sizing& pointer);

  struct PointerLayer {
    std::shared_ptr<const platform::PointerImage> image;
    double scale = 0;
    std::uint64_t light = 0;
    std::shared_ptr<const Layer> layer;
  };

  Environment environment_;

  mutable std::mutex lock_;
  int percent_ = 100;
  std::vector<Region> regions_;
  std::optional<Shape> shape_;
  std::uint64_t shapes_ = 0;
  platform::DisplayPoint lastLocation_{-1, -1};
  std::uint64_t lastMove_ = 0;
  std::optional<Drawn> drawn_;
  std::shared_ptr<const Light> light_;
  std::optional<PointerLayer> pointerLayer_;
  bool preparing_ = false;
  std::uint64_t prepared_ = 0;
  // Display bounds as last read, dropped at every display reconfiguration.
  std::map<platform::DisplayId, std::optional<platform::DisplayRect>> bounds_;
  std::uint64_t boundsGeneration_ = 0;

  base::MainQueue::TimerId imageTimer_ = 0;  // main queue only
  std::uint64_t lights_ = 0;                 // render queue only

  // Capture queue only.
  std::unique_ptr<video::PicturePool> pool_;
  int poolWidth_ = 0, poolHeight_ = 0;
};

}  // namespace pelorin
