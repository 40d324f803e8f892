/*
 * Follows the pointer's place and image and blends an enlarged copy into outgoing pictures.
 * sample() finds the first region whose display holds the pointer; compose() stores that sample in
 * drawn_, maps it to picture pixels and hands it to draw(). draw() needs a light and a layer made
 * on the render queue, so until both exist the picture goes out as it came. needsFrame() compares
 * a fresh sample with drawn_ to tell whether another picture is worth sending. The state shared
 * between threads sits under lock_, which is not recursive: methods that take it must be called
 * without it, and the ones ending in Locked with it.
 */
#include "capture/cursor_overlay.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <utility>

namespace pelorin {
namespace {

constexpr std::uint64_t kStillness = 3'000'000'000;  // ns until a still pointer hides
constexpr int kPoolMinimum = 4;

// Bumped at every display reconfiguration, from whatever thread reports it.
std::atomic<std::uint64_t> displayGeneration{1};

std::uint64_t currentDisplayGeneration() {
  static std::once_flag registered;
  // Registered once per process. The callback captures nothing and touches just an atomic, so it
  // does not depend on any overlay being alive.
  std::call_once(registered, [] {
    platform::registerDisplayReconfigurationCallback(
        [](platform::DisplayId, std::uint32_t) { displayGeneration.fetch_add(1); });
  });
  return displayGeneration.load();
}

bool contains(const platform::DisplayRect& rect, platform::DisplayPoint point) {
  // Empty bounds contain nothing; NaN compares false everywhere.
  return rect.width > 0 && rect.height > 0 && point.x >= rect.x && point.x < rect.maxX() && point.y >= rect.y &&
         point.y < rect.maxY();
}

std::vector<CursorOverlay::Region> withoutDisplayZero(const std::vector<CursorOverlay::Region>& regions) {
  std::vector<CursorOverlay::Region> kept;
  for (const auto& region : regions)
    if (region.displayID != 0) kept.push_back(region);
  return kept;
}

// Half away from zero; far or undefined places are held where no layer can
// reach the picture, so the conversion stays defined.
int roundedPosition(double value) {
  // 2^30 fits an int and leaves about as much again before a sum with a layer offset would
  // overflow.
  constexpr double kFar = 1 << 30;
  double rounded = std::round(value);
  if (rounded > kFar) return static_cast<int>(kFar);
  if (!(rounded >= -kFar)) return -static_cast<int>(kFar);  // NaN too
  return static_cast<int>(rounded);
}

}  // namespace

std::optional<CursorOverlay::Region::Shown> CursorOverlay::Region::shown(const platform::DisplayRect& bounds,
                                                                         double pictureWidth,
                                                                         double pictureHeight) const {
  // Written as negated comparisons so that NaN sizes are refused along with zero and negative
  // ones, before the divisions below.
  if (!(bounds.width > 0) || !(bounds.height > 0)) return std::nullopt;
  platform::DisplayRect target = rect.value_or(platform::DisplayRect{0, 0, pictureWidth, pictureHeight});
  // The smaller ratio makes the whole display fit. A 1440 × 900 display in a 1920 × 1080 picture
  // gives min(1.2, 1.33) = 1.2, so it covers 1728 × 1080 with its left edge at (1920 − 1728) / 2 =
  // 96.
  double scale = std::min(target.height / bounds.height, target.width / bounds.width);
  double width = bounds.width * scale, height = bounds.height * scale;
  return Shown{{target.x + (target.width - width) * 0.5, target.y + (target.height - height) * 0.5, width, height},
               scale};
}

std::shared_ptr<CursorOverlay> CursorOverlay::make(Environment environment) {
  warmUp();
  // Shared ownership is required: the shape timer and the render task reach the overlay through
  // weak_from_this().
  return std::shared_ptr<CursorOverlay>(new CursorOverlay(std::move(environment)));
}

CursorOverlay::CursorOverlay(Environment environment) : environment_(std::move(environment)) {
  if (!environment_.uptime) {
    environment_.uptime = [] {
      return static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count());
    };
  }
}

CursorOverlay::~CursorOverlay() {
  // The timer holds us weakly and does nothing now; it is cancelled on its
  // own thread.
  if (imageTimer_ != 0 && environment_.mainQueue) {
    base::MainQueue* queue = environment_.mainQueue;
    if (queue->isCurrent()) {
      queue->cancel(imageTimer_);
    } else {
      queue->post([queue, id = imageTimer_] { queue->cancel(id); });
    }
  }
}

std::uint64_t CursorOverlay::now() const { return environment_.uptime(); }

void CursorOverlay::configure(const std::vector<Region>& regions, int percent) {
  auto kept = withoutDisplayZero(regions);
  // Read before locking, so the injected clock does not run under lock_.
  std::uint64_t moved = now();
  std::lock_guard lock(lock_);
  regions_ = std::move(kept);
  percent_ = percent;
  drawn_.reset();
  lastMove_ = moved;
}

void CursorOverlay::setRegions(const std::vector<Region>& regions) {
  auto kept = withoutDisplayZero(regions);
  std::lock_guard lock(lock_);
  regions_ = std::move(kept);
  // The same pointer location may now land elsewhere in the picture. Without a stored sample,
  // needsFrame() asks for a new picture even if the pointer stands still.
  drawn_.reset();
}

void CursorOverlay::setPercent(int percent) {
  std::lock_guard lock(lock_);
  percent_ = percent;
  drawn_.reset();
}

bool CursorOverlay::isActive() const {
  std::lock_guard lock(lock_);
  return activeLocked();
}

std::optional<platform::DisplayRect> CursorOverlay::boundsLocked(platform::DisplayId id) {
  // Read before the display server is asked: if a reconfiguration arrives during the query, the
  // stored generation is already old and the next call drops what was cached here. The counter
  // starts at 1 and boundsGeneration_ at 0, so the first call counts as a change.
  std::uint64_t generation = currentDisplayGeneration();
  if (generation != boundsGeneration_) {
    bounds_.clear();
    boundsGeneration_ = generation;
  }
  if (auto found = bounds_.find(id); found != bounds_.end()) return found->second;
  auto displays = environment_.displays ? environment_.displays : platform::currentDisplayServer();
  std::optional<platform::DisplayRect> bounds;
  if (displays) {
    if (auto info = displays->display(id)) bounds = info->bounds;
  }
  // An unknown display is cached as absent too, and is not asked for again until the next
  // reconfiguration.
  bounds_.emplace(id, bounds);
  return bounds;
}

std::optional<CursorOverlay::Drawn> CursorOverlay::sample() {
  // Every outgoing picture samples: an inactive overlay asks the server nothing.
  if (!isActive()) return std::nullopt;
  auto location = environment_.pointer ? environment_.pointer->location() : std::nullopt;
  if (!location) return std::nullopt;
  std::uint64_t current = now();
  std::lock_guard lock(lock_);
  // Checked again because lock_ was free while the pointer source was asked, and the regions or
  // the percent may have changed.
  if (!activeLocked()) return std::nullopt;
  // NaN differs from everything, itself included.
  if (!(location->x == lastLocation_.x) || !(location->y == lastLocation_.y)) {
    lastLocation_ = *location;
    lastMove_ = current;
  }
  std::optional<int> found;
  // The first match in list order wins when displays overlap.
  for (std::size_t i = 0; i < regions_.size(); ++i) {
    auto bounds = boundsLocked(regions_[i].displayID);
    if (bounds && contains(*bounds, *location)) {
      found = static_cast<int>(i);
      break;
    }
  }
  // A move recorded after our clock reading (a configure() in between)
  // counts as no stillness, not as a wrapped-around age.
  std::uint64_t still = current > lastMove_ ? current - lastMove_ : 0;
  // Hidden samples carry zeros for the location, shape and preparation, so they compare equal
  // within a region and cause no further frames. A pointer last moved at 5 s is hidden from 8 s
  // on.
  if (still >= kStillness) return Drawn{{0, 0}, false, found.value_or(0), 0, 0};
  if (!found) return Drawn{{0, 0}, false, 0, 0, 0};
  // The shape serial and prepared_ are part of the sample so that a change in either makes
  // needsFrame() true without any movement.
  return Drawn{*location, true, *found, shape_ ? shape_->serial : 0, prepared_};
}

bool CursorOverlay::needsFrame() {
  // sample() takes lock_ itself, so it has to finish before the lock below. The result is not
  // stored: the answer stays true until compose() records a matching sample.
  auto now = sample();
  if (!now) return false;
  std::lock_guard lock(lock_);
  return !drawn_ || !(*drawn_ == *now);
}

void CursorOverlay::refreshShape() {
  {
    std::lock_guard lock(lock_);
    if (!activeLocked()) return;
  }
  auto image = environment_.pointer ? environment_.pointer->image() : std::nullopt;
  // An unusable image leaves the previous shape in place.
  if (!image || image->width <= 0 || !(image->pointWidth > 0)) return;
  std::lock_guard lock(lock_);
  if (shape_) {
    const platform::PointerImage& old = *shape_->image;
    // The cheap geometry comes first; pixels are compared only when it matches and the serials do
    // not settle the matter. Serial 0 proves nothing, so it falls through to the pixels.
    bool same = shape_->hotSpot == image->hotSpot && shape_->width == image->pointWidth &&
                shape_->height == image->pointHeight;
    // An equal serial from the server stands for equal pixels.
    if (same && !(image->serial != 0 && image->serial == old.serial)) {
      same = image->width == old.width && image->height == old.height && image->pixels == old.pixels;
    }
    if (same) return;
  }
  // Raised before use, so serials start at 1 and 0 stays free to mean no shape in Drawn.
  ++shapes_;
  // Taken out first, because the braces below evaluate left to right and move *image away before
  // the later members are read.
  auto hotSpot = image->hotSpot;
  double width = image->pointWidth, height = image->pointHeight;
  // The new shared_ptr matters as well: layers() recognises a changed image by pointer identity.
  shape_ = Shape{std::make_shared<const platform::PointerImage>(std::move(*image)), hotSpot, width, height, shapes_};
}

void CursorOverlay::startFollowingShape() {
  if (imageTimer_ != 0 || !environment_.mainQueue) return;
  // Gives a shape at once instead of after the first 100 ms tick.
  refreshShape();
  std::weak_ptr<CursorOverlay> weak = weak_from_this();
  imageTimer_ = environment_.mainQueue->repeating(std::chrono::milliseconds(100), [weak] {
    if (auto self = weak.lock()) self->refreshShape();
  });
}

void CursorOverlay::stopFollowingShape() {
  if (imageTimer_ == 0) return;
  // A non-zero timer id implies a queue, since startFollowingShape() returns early without one.
  environment_.mainQueue->cancel(imageTimer_);
  imageTimer_ = 0;
}

std::uint64_t CursorOverlay::prepared() const {
  std::lock_guard lock(lock_);
  return prepared_;
}

std::optional<CursorOverlay::Drawn> CursorOverlay::drawn() const {
  std::lock_guard lock(lock_);
  return drawn_;
}

std::optional<CursorOverlay::Shape> CursorOverlay::shape() const {
  std::lock_guard lock(lock_);
  return shape_;
}

std::vector<CursorOverlay::Region> CursorOverlay::regions() const {
  std::lock_guard lock(lock_);
  return regions_;
}

std::shared_ptr<const video::Picture> CursorOverlay::compose(std::shared_ptr<const video::Picture> picture) {
  if (!picture) return picture;
  auto now = sample();
  std::optional<Shape> shape;
  int percent = 0;
  std::optional<Region> region;
  std::optional<platform::DisplayRect> bounds;
  {
    std::lock_guard lock(lock_);
    shape = shape_;
    percent = percent_;
    // Recorded even when nothing gets blended, otherwise needsFrame() would keep asking for the
    // same picture.
    if (now) drawn_ = now;
    // regions_ may have been replaced since sample() released the lock, so the index is checked
    // against the current list.
    if (now && now->visible && now->region >= 0 && static_cast<std::size_t>(now->region) < regions_.size()) {
      region = regions_[static_cast<std::size_t>(now->region)];
      bounds = boundsLocked(region->displayID);
    }
  }
  double width = picture->width(), height = picture->height();
  std::optional<Pointer> pointer;
  if (now && now->visible && shape && region && bounds) {
    if (auto shown = region->shown(*bounds, width, height)) {
      // Picture pixels per image point: 200 % at a display scale of 1.2 gives 2.4.
      double scale = percent * shown->scale / 100;
      // With the 1440 × 900 display above at origin (0, 0), the pointer at (720, 450) lands at 96
      // + 1.2 × 720 = 960 and 1.2 × 450 = 540, the centre of the picture.
      platform::DisplayPoint tip{shown->rect.x + shown->scale * (now->location.x - bounds->x),
                                 shown->rect.y + shown->scale * (now->location.y - bounds->y)};
      if (std::isfinite(tip.x) && std::isfinite(tip.y) && std::isfinite(scale) && scale > 0)
        pointer = Pointer{*shape, scale, tip};
    }
  }
  if (auto drawnOver = draw(pointer, *picture)) return drawnOver;
  return picture;
}

std::shared_ptr<video::Picture> CursorOverlay::draw(const std::optional<Pointer>& pointer, const video::Picture& over) {
  if (!pointer) return nullptr;
  Light::Key key = lightKey(over);
  Layers chosen = layers(key, Sizing{pointer->shape, pointer->scale});
  // layers() has already requested a preparation if one was needed; this picture goes without the
  // pointer.
  if (!chosen.light || !chosen.layer) return nullptr;
  int x = roundedPosition(pointer->tip.x);
  int y = roundedPosition(pointer->tip.y);
  auto buffer = makeBuffer(over);
  if (!buffer) return nullptr;
  buffer->attachments = over.attachments;
  // The input is const and may be shared, so the blend works on a copy, which must be complete
  // before blend() changes it.
  copy(over, *buffer);
  blend(*chosen.layer, x, y, *buffer, *chosen.light);
  return buffer;
}

CursorOverlay::Layers CursorOverlay::layers(const Light::Key& key, const Sizing& pointer) {
  Layers result;
  bool queue = false;
  {
    std::lock_guard lock(lock_);
    bool upToDate = false;
    if (light_) {
      result.light = light_;
      // A layer is usable only with the light it was rasterised for. Its image or scale may be
      // outdated: it is still returned, and drawn until its replacement is ready.
      if (pointerLayer_ && pointerLayer_->light == light_->id) result.layer = pointerLayer_->layer;
      // result.layer is tested before pointerLayer_ is dereferenced, as it is set only when
      // pointerLayer_ exists.
      upToDate = light_->key == key && result.layer && pointerLayer_->image == pointer.shape.image &&
                 pointerLayer_->scale == pointer.scale;
    }
    // One preparation at a time. A request made while preparing_ is set is not kept; a later
    // picture asks again with its own key and scale.
    if (!upToDate && !preparing_) {
      preparing_ = true;
      queue = true;
    }
  }
  if (queue) queuePreparation(key, pointer);
  return result;
}

void CursorOverlay::queuePreparation(const Light::Key& key, const Sizing& pointer) {
  std::weak_ptr<CursorOverlay> weak = weak_from_this();
  renderQueue().async([weak, key, pointer] {
    if (auto self = weak.lock()) self->prepare(key, pointer);
  });
}

std::shared_ptr<video::Picture> CursorOverlay::makeBuffer(const video::Picture& like) {
  // A pool that could not be made stays absent for that size.
  if (poolWidth_ != like.width() || poolHeight_ != like.height()) {
    // One size is pooled at a time, so each change of picture size replaces the pool.
    pool_ = video::PicturePool::make(like.width(), like.height(), kPoolMinimum);
    poolWidth_ = like.width();
    poolHeight_ = like.height();
  }
  if (!pool_) return nullptr;
  return pool_->take();
}

}  // namespace pelorin
