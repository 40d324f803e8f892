#pragma once
// Puts each composited picture of an AirPlay session on the canvas at once:
// the capture hands it every picture instead of encoding it. The presenter
// owns the picture layer that fills the session's canvas window and tells
// once when the first picture has been shown.
#include <functional>
#include <memory>
#include <mutex>

#include "base/time.h"
#include "base/picture_sink.h"
#include "platform/video/picture.h"
#include "platform/canvas/canvas.h"

namespace pelorin {

class CanvasPresenter final : public PictureSink {
 public:
  using HostClock = std::function<base::TimePoint()>;

  // Makes the layer through `canvas`. Pictures are stamped on `hostClock`
  // (the steady clock when empty).
  explicit CanvasPresenter(platform::CanvasService& canvas, HostClock hostClock = {});

  const std::shared_ptr<platform::PictureLayer>& layer() const { return layer_; }

  // Capture queue. The time stamp is not used: the picture is shown now and
  // stamped with the host clock's time. Never blocks beyond the lock.
  void present(std::shared_ptr<const video::Picture> picture, base::MediaTime timestamp) override;

  // Any thread; called at most once in the presenter's life, right after the
  // first picture was enqueued, on the capture queue and outside the lock.
  void setOnFirstPicture(std::function<void()> callback);

 private:
  std::shared_ptr<platform::PictureLayer> layer_;
  HostClock hostClock_;
  std::mutex lock_;
  bool shown_ = false;
  std::function<void()> onFirstPicture_;
};

}  // namespace pelorin
