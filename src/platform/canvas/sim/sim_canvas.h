#pragma once
// Canvas windows and picture layers in memory, over a display service, for
// unit tests and the smoke-test mode. A screen is an active display that
// mirrors nothing, with that display's bounds. A layer's "paint" is done by
// the test (or the window's owner) through SimPictureLayer::paint().
#include <memory>
#include <mutex>
#include <vector>

#include "base/main_queue.h"
#include "platform/canvas/canvas.h"

namespace pelorin::platform {

class SimPictureLayer final : public PictureLayer {
 public:
  PictureLayerStatus status() const override;
  void flush() override;
  void flushRemovingImage() override;
  bool isReadyForMoreMediaData() const override;
  void enqueue(std::shared_ptr<const video::Picture> picture, base::TimePoint presentationTime) override;

  // --- The window's side. ---
  // Takes the pending picture onto the screen, as a paint does; false when
  // none was pending.
  bool paint();
  // The layer fails as a renderer does after a fault (status failed).
  void fail();

  struct Enqueued {
    std::shared_ptr<const video::Picture> picture;
    base::TimePoint presentationTime;
  };
  std::vector<Enqueued> enqueued() const;  // every enqueue, oldest first
  std::shared_ptr<const video::Picture> pending() const;
  std::shared_ptr<const video::Picture> shown() const;
  int flushCount() const;
  int removingFlushCount() const;

 private:
  mutable std::mutex mutex_;
  PictureLayerStatus status_ = PictureLayerStatus::unknown;
  std::shared_ptr<const video::Picture> pending_, shown_;
  std::vector<Enqueued> enqueued_;
  int flushes_ = 0, removingFlushes_ = 0;
};

class SimCanvasService final : public CanvasService {
 public:
  // Screen-change handlers run on `queue`; `server` gives the screens. The
  // service must outlive neither: both must outlive it.
  SimCanvasService(std::shared_ptr<DisplayServer> server, base::MainQueue& queue);
  ~SimCanvasService() override;

  std::shared_ptr<PictureLayer> makeLayer() override;
  std::unique_ptr<CanvasWindow> makeWindow(double width, double height, std::shared_ptr<PictureLayer> layer) override;
  std::optional<DisplayRect> screenFrame(DisplayId display) override;

  // The next makeWindow() gives nothing.
  void failNextWindow();

  // What a test checks of a window that is still alive.
  struct WindowState {
    std::uint32_t number = 0;
    DisplayRect frame;
    bool visible = false;
    bool closed = false;
    int frontOrders = 0;
    std::shared_ptr<PictureLayer> layer;
  };
  std::vector<WindowState> windows() const;
  // Re-reads every window's screen now, as a change of the displays does.
  void screensChanged();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::platform
