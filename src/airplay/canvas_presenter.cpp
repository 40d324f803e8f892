#include "airplay/canvas_presenter.h"

#include <chrono>
#include <utility>

namespace pelorin {

CanvasPresenter::CanvasPresenter(platform::CanvasService& canvas, HostClock hostClock)
    : layer_(canvas.makeLayer()), hostClock_(std::move(hostClock)) {
  if (!hostClock_) hostClock_ = [] { return std::chrono::steady_clock::now(); };
}

void CanvasPresenter::present(std::shared_ptr<const video::Picture> picture, base::MediaTime) {
  if (!layer_) return;
  // A failed layer is flushed and used again.
  if (layer_->status() == platform::PictureLayerStatus::failed) layer_->flush();
  // The layer keeps no queue: a picture it cannot take now is dropped, so the
  // canvas always shows the newest one.
  if (!layer_->isReadyForMoreMediaData()) return;
  if (!picture) return;
  layer_->enqueue(std::move(picture), hostClock_());

  bool wasShown = false;
  std::function<void()> first;
  {
    std::lock_guard lock(lock_);
    wasShown = std::exchange(shown_, true);
    if (!wasShown) first = std::move(onFirstPicture_);
  }
  if (first) first();
}

void CanvasPresenter::setOnFirstPicture(std::function<void()> callback) {
  std::lock_guard lock(lock_);
  if (!shown_) onFirstPicture_ = std::move(callback);
}

}  // namespace pelorin
