/*
 * Keeps canvas windows and picture layers as plain records, so the code that drives them runs with
 * no real window. A layer holds a waiting picture until paint() moves it to the shown one, all
 * under its own mutex. A window handle and the service share one WindowData, which the handle owns
 * and the service lists weakly, so dropping the handle removes the window. Moving a window or
 * changing the displays leads to recheck(), which posts the screen-change handler to the queue
 * when the screen differs from the last one recorded. Window records have no lock and belong to
 * the main thread.
 */
#include "platform/canvas/sim/sim_canvas.h"

#include <utility>

namespace pelorin::platform {

PictureLayerStatus SimPictureLayer::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Keeps the shown picture and drops the waiting one. A rendering status stays as it is; a failed
// one must go back to unknown here, or enqueue() would go on refusing pictures.
void SimPictureLayer::flush() {
  std::lock_guard lock(mutex_);
  pending_.reset();
  if (status_ == PictureLayerStatus::failed) status_ = PictureLayerStatus::unknown;
  ++flushes_;
}

void SimPictureLayer::flushRemovingImage() {
  std::lock_guard lock(mutex_);
  pending_.reset();
  shown_.reset();
  status_ = PictureLayerStatus::unknown;
  ++removingFlushes_;
}

// Advice to the caller, which enqueue() does not enforce: a second picture before a paint replaces
// the waiting one, though enqueued_ keeps both.
bool SimPictureLayer::isReadyForMoreMediaData() const {
  std::lock_guard lock(mutex_);
  return !pending_;
}

void SimPictureLayer::enqueue(std::shared_ptr<const video::Picture> picture, base::TimePoint presentationTime) {
  std::lock_guard lock(mutex_);
  if (status_ == PictureLayerStatus::failed) return;  // a failed layer takes nothing until flushed
  // The record takes its copy first, since the move on the next line leaves `picture` empty.
  enqueued_.push_back({picture, presentationTime});
  pending_ = std::move(picture);
  status_ = PictureLayerStatus::rendering;
}

bool SimPictureLayer::paint() {
  std::lock_guard lock(mutex_);
  if (!pending_) return false;
  shown_ = std::move(pending_);
  pending_.reset();
  return true;
}

// Leaves the waiting and shown pictures alone, so paint() can still show what was enqueued before
// the failure.
void SimPictureLayer::fail() {
  std::lock_guard lock(mutex_);
  status_ = PictureLayerStatus::failed;
}

std::vector<SimPictureLayer::Enqueued> SimPictureLayer::enqueued() const {
  std::lock_guard lock(mutex_);
  return enqueued_;
}

std::shared_ptr<const video::Picture> SimPictureLayer::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

std::shared_ptr<const video::Picture> SimPictureLayer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

int SimPictureLayer::flushCount() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

int SimPictureLayer::removingFlushCount() const {
  std::lock_guard lock(mutex_);
  return removingFlushes_;
}

namespace {

struct WindowData {
  std::uint32_t number = 0;
  DisplayRect frame;
  bool visible = false;
  bool closed = false;
  int frontOrders = 0;
  std::shared_ptr<PictureLayer> layer;
  std::function<void()> screenChanged;
  // The screen found at the last check, empty when none was found; recheck() compares against it.
  std::optional<DisplayId> lastScreen;
};

std::optional<DisplayId> screenOf(DisplayServer& server, const DisplayRect& frame) {
  return screenHolding(canvasScreens(server), frame);
}

}  // namespace

// The service owns this strongly, while window handles and the display callback hold it weakly, so
// both stop reaching it once the service is gone.
struct SimCanvasService::State {
  std::shared_ptr<DisplayServer> server;
  base::MainQueue* queue = nullptr;
  std::vector<std::weak_ptr<WindowData>> windows;  // main thread
  std::uint32_t nextNumber = 0x600001;
  bool failNextWindow = false;

  // Main thread. Tells each window whose screen changed, on the queue, as
  // the system posts the notification.
  void recheck(const std::shared_ptr<WindowData>& window) {
    if (window->closed) return;
    auto now = screenOf(*server, window->frame);
    if (now == window->lastScreen) return;
    // Recorded before the handler runs, so each change posts once. Moving from screen A to B and
    // back to A before the queue runs posts two calls, and both handlers then find the window on
    // A.
    window->lastScreen = now;
    std::weak_ptr<WindowData> weak = window;
    queue->post([weak] {
      auto alive = weak.lock();
      if (alive && !alive->closed && alive->screenChanged) {
        // Runs a copy, because the handler may call setScreenChangeHandler() and so destroy the
        // function being executed.
        auto handler = alive->screenChanged;
        handler();
      }
    });
  }

  void recheckAll() {
    std::erase_if(windows, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : windows) {
      if (auto window = weak.lock()) recheck(window);
    }
  }
};

namespace {

// Closing is final: later setFrame() and orderFront() calls change nothing. If the service goes
// first, setFrame() still stores the frame but no handler is posted, and currentDisplay() gives
// nothing.
class SimCanvasWindow final : public CanvasWindow {
 public:
  SimCanvasWindow(std::shared_ptr<SimCanvasService::State> service, std::shared_ptr<WindowData> data)
      : service_(std::move(service)), data_(std::move(data)) {}

  std::uint32_t windowNumber() const override { return data_->number; }
  DisplayRect frame() const override { return data_->frame; }
  void setFrame(const DisplayRect& frame) override {
    if (data_->closed) return;
    data_->frame = frame;
    if (auto service = service_.lock()) service->recheck(data_);
  }
  void orderFront() override {
    if (data_->closed) return;
    data_->visible = true;
    ++data_->frontOrders;
  }
  void orderOut() override { data_->visible = false; }
  bool isVisible() const override { return data_->visible; }
  void close() override {
    data_->visible = false;
    data_->closed = true;
  }
  std::optional<DisplayId> currentDisplay() const override {
    auto service = service_.lock();
    if (!service || data_->closed) return std::nullopt;
    return screenOf(*service->server, data_->frame);
  }
  void setScreenChangeHandler(std::function<void()> handler) override { data_->screenChanged = std::move(handler); }

 private:
  std::weak_ptr<SimCanvasService::State> service_;
  std::shared_ptr<WindowData> data_;
};

}  // namespace

SimCanvasService::SimCanvasService(std::shared_ptr<DisplayServer> server, base::MainQueue& queue)
    : state_(std::make_shared<State>()) {
  state_->server = std::move(server);
  state_->queue = &queue;
  // Registrations last as long as the process; this one ends with the service.
  std::weak_ptr<State> weak = state_;
  registerDisplayReconfigurationCallback([weak](DisplayId, std::uint32_t flags) {
    // The begin call comes before the displays change, so a check then would read the old layout.
    if (flags & kDisplayBeginConfiguration) return;
    if (auto state = weak.lock()) {
      // Goes through the queue because the window list has no lock. The posted task holds the
      // state weakly too, so it does not prolong its life.
      state->queue->post([weak] {
        if (auto alive = weak.lock()) alive->recheckAll();
      });
    }
  });
}

SimCanvasService::~SimCanvasService() = default;

std::shared_ptr<PictureLayer> SimCanvasService::makeLayer() { return std::make_shared<SimPictureLayer>(); }

std::unique_ptr<CanvasWindow> SimCanvasService::makeWindow(double width, double height,
                                                           std::shared_ptr<PictureLayer> layer) {
  // Reading the flag also clears it, so one request fails one window. The failed call uses no
  // number: the first window made still gets 0x600001.
  if (std::exchange(state_->failNextWindow, false)) return nullptr;
  auto data = std::make_shared<WindowData>();
  data->number = state_->nextNumber++;
  data->frame = {0, 0, width, height};
  data->layer = std::move(layer);
  // Recorded at creation, so a first move within the same screen posts nothing.
  data->lastScreen = screenOf(*state_->server, data->frame);
  state_->windows.push_back(data);
  return std::make_unique<SimCanvasWindow>(state_, data);
}

std::optional<DisplayRect> SimCanvasService::screenFrame(DisplayId display) {
  for (const auto& screen : canvasScreens(*state_->server)) {
    if (screen.id == display) return screen.frame;
  }
  return std::nullopt;
}

void SimCanvasService::failNextWindow() { state_->failNextWindow = true; }

std::vector<SimCanvasService::WindowState> SimCanvasService::windows() const {
  std::vector<WindowState> states;
  for (const auto& weak : state_->windows) {
    // A closed window stays listed, with `closed` set, for as long as its handle lives.
    if (auto window = weak.lock()) {
      states.push_back({window->number, window->frame, window->visible, window->closed, window->frontOrders,
                        window->layer});
    }
  }
  return states;
}

void SimCanvasService::screensChanged() { state_->recheckAll(); }

}  // namespace pelorin::platform
