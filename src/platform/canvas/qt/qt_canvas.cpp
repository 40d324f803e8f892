/*
 * Shows video pictures in a black X11 window that lets input through, using a Qt widget and direct
 * xcb requests. A picture enters the layer's one-slot mailbox from any thread, a wake-up is queued
 * to the GUI thread, and the widget's next paint takes the newest picture and hands it to the
 * painter. Windows also follow the screens: Qt's signals, the display service's notifications and
 * setFrame all lead to the same recheck, which posts the handler when the window's display has
 * changed. The service state is shared by its windows, so it outlives the service object while a
 * window remains.
 */
#include "platform/canvas/qt/qt_canvas.h"

#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/canvas/qt/nv12_painter.h"
#include "platform/x11/xcb_reply.h"

namespace pelorin::platform {

namespace {

// Wakes the widget that shows a layer. Held by the layer so that any thread
// can ask for a paint; `widget` is read only on the GUI thread.
struct Waker {
  // Turns null when the widget is deleted, so a request still in the queue then does nothing.
  QPointer<QWidget> widget;
  std::atomic<bool> pending{false};  // a paint request is on its way
};

// The mailbox and the picture on screen, with their status, all under one lock. Sequence numbers
// start at 1 for the first picture; 0 means that nothing is shown, which is also how the painter
// marks an empty cache.
class QtPictureLayer final : public PictureLayer {
 public:
  PictureLayerStatus status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    pending_.reset();
    if (status_ == PictureLayerStatus::failed) status_ = PictureLayerStatus::unknown;
  }
  void flushRemovingImage() override {
    {
      std::lock_guard lock(mutex_);
      pending_.reset();
      shown_.reset();
      shownSequence_ = 0;
      status_ = PictureLayerStatus::unknown;
    }
    // Called after the lock is released: wake() takes the same mutex, which is not recursive.
    wake();
  }
  bool isReadyForMoreMediaData() const override {
    std::lock_guard lock(mutex_);
    return !pending_;
  }
  void enqueue(std::shared_ptr<const video::Picture> picture, base::TimePoint) override {
    // Shown at once: the time only orders pictures, and the mailbox holds one.
    {
      std::lock_guard lock(mutex_);
      // After a failure pictures are refused until a flush clears the status.
      if (status_ == PictureLayerStatus::failed || !picture) return;
      pending_ = std::move(picture);
      // Each call gets a new number, even for the same picture, so the painter converts it afresh.
      pendingSequence_ = ++sequence_;
      status_ = PictureLayerStatus::rendering;
    }
    wake();
  }

  // GUI thread: the picture to paint, taking the pending one.
  std::shared_ptr<const video::Picture> take(std::uint64_t& sequence) {
    // With nothing pending, the shown picture comes back with its old number, and a repaint of the
    // same size can reuse the converted image. The returned pointer keeps the picture alive while
    // it is painted without the lock.
    std::lock_guard lock(mutex_);
    if (pending_) {
      shown_ = std::move(pending_);
      pending_.reset();
      shownSequence_ = pendingSequence_;
    }
    sequence = shownSequence_;
    return shown_;
  }
  void fail() {
    std::lock_guard lock(mutex_);
    status_ = PictureLayerStatus::failed;
  }
  void setWaker(std::shared_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }

 private:
  void wake() {
    std::shared_ptr<Waker> waker;
    {
      std::lock_guard lock(mutex_);
      waker = waker_;
    }
    // One paint request at a time: the paint takes the newest picture. The
    // request holds no part of the layer, which may end on any thread.
    if (!waker || waker->pending.exchange(true)) return;
    // Queued on the application object, so it runs on the GUI thread whichever thread called.
    // Three pictures enqueued before it runs cause one update, and the paint takes the third.
    QMetaObject::invokeMethod(
        qApp,
        [waker] {
          // Cleared before the update: a picture that arrives from here on queues a request of its
          // own, and an earlier one is already in the mailbox for the coming paint.
          waker->pending = false;
          if (waker->widget) waker->widget->update();
        },
        Qt::QueuedConnection);
  }

  mutable std::mutex mutex_;
  PictureLayerStatus status_ = PictureLayerStatus::unknown;
  std::shared_ptr<const video::Picture> pending_, shown_;
  std::uint64_t sequence_ = 0, pendingSequence_ = 0, shownSequence_ = 0;
  std::shared_ptr<Waker> waker_;
};

class CanvasWidget final : public QWidget {
 public:
  explicit CanvasWidget(std::shared_ptr<QtPictureLayer> layer)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                             Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                             Qt::WindowTransparentForInput),
        layer_(std::move(layer)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Qt no longer clears the background, so each paint must cover the whole widget; the painter
    // fills the bars around the picture for this reason.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(false);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    // A window may be made without a layer; it stays black.
    if (!layer_) {
      painter.fillRect(rect(), Qt::black);
      return;
    }
    std::uint64_t sequence = 0;
    auto picture = layer_->take(sequence);
    if (!picture) {
      painter_.paintBlack(painter, rect());
    } else if (!painter_.paint(painter, *picture, sequence, rect())) {
      layer_->fail();
    }
  }

 private:
  std::shared_ptr<QtPictureLayer> layer_;
  Nv12Painter painter_;
};

}  // namespace

// Held strongly by the service and its windows, and weakly by the display callback, which
// therefore does not keep it alive.
struct QtCanvasService::Impl {
  base::MainQueue* queue = nullptr;
  xcb_connection_t* connection = nullptr;  // Qt's
  xcb_window_t root = 0;
  // Main thread: each live window's recheck.
  std::vector<std::weak_ptr<std::function<void()>>> windows;

  void recheckAll() {
    std::erase_if(windows, [](const auto& weak) { return weak.expired(); });
    // A recheck posts the window's handler instead of calling it here, so a handler that makes a
    // window does not change this list during the loop.
    for (const auto& weak : windows) {
      if (auto recheck = weak.lock()) (*recheck)();
    }
  }

  std::shared_ptr<DisplayServer> server;

  // The main display's top-left corner in root coordinates: the primary
  // monitor's, else (0, 0), as the display service counts.
  QPoint origin() const {
    // The last argument asks for active monitors only.
    auto answer = own(xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, root, 1), nullptr));
    if (!answer) return {};
    for (auto it = xcb_randr_get_monitors_monitors_iterator(answer.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
      if (it.data->primary) return {it.data->x, it.data->y};
    }
    return {};
  }
};

namespace {

// Owns the widget and ties callbacks to its own life: Qt connections end with the widget, the
// service's hook expires with the window, and posted calls test alive_.
class QtCanvasWindow final : public CanvasWindow {
 public:
  QtCanvasWindow(std::shared_ptr<QtCanvasService::Impl> service, std::shared_ptr<QtPictureLayer> layer, QSize size)
      : service_(std::move(service)), layer_(std::move(layer)), widget_(new CanvasWidget(layer_)) {
    widget_->setGeometry(QRect(QPoint(0, 0), size));
    widget_->winId();  // the X window exists from now on
    passInputThrough();
    waker_ = std::make_shared<Waker>();
    waker_->widget = widget_;
    if (layer_) layer_->setWaker(waker_);
    // The starting point for rechecks, so the handler hears of changes only, not of the first
    // screen.
    lastScreen_ = currentDisplay();

    auto recheck = [this] { this->recheck(); };
    QObject::connect(qApp, &QGuiApplication::screenAdded, widget_, [this, recheck](QScreen* screen) {
      // A new screen needs its own geometry watch; the loop below covers only those present now.
      watchScreen(screen);
      recheck();
    });
    QObject::connect(qApp, &QGuiApplication::screenRemoved, widget_, recheck);
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    service_->windows.push_back(recheckHook_);
  }

  ~QtCanvasWindow() override {
    // The layer may outlive the window, so it lets go of the waker before the widget is deleted.
    if (layer_) layer_->setWaker(nullptr);
    *alive_ = false;
    delete widget_;
  }

  std::uint32_t windowNumber() const override { return static_cast<std::uint32_t>(widget_->winId()); }

  // From root to desktop coordinates: with the primary monitor at x = 1920, a window at root x = 0
  // has frame x = -1920.
  DisplayRect frame() const override {
    const QRect g = widget_->geometry();
    const QPoint origin = service_->origin();
    return {double(g.x() - origin.x()), double(g.y() - origin.y()), double(g.width()), double(g.height())};
  }

  void setFrame(const DisplayRect& frame) override {
    if (closed_) return;
    const QPoint origin = service_->origin();
    // The way back from frame(): with the origin at x = 1920, a frame x of 100.4 rounds to 100 and
    // lands at root x = 2020.
    widget_->setGeometry(int(std::lround(frame.x)) + origin.x(), int(std::lround(frame.y)) + origin.y(),
                         int(std::lround(frame.width)), int(std::lround(frame.height)));
    widget_->update();
    recheck();
  }

  void orderFront() override {
    if (closed_) return;
    widget_->show();
    widget_->raise();
    passInputThrough();
  }

  void orderOut() override { widget_->hide(); }
  bool isVisible() const override { return widget_->isVisible(); }

  void close() override {
    widget_->hide();
    // Final: nothing resets it, and a handler call already posted sees it and is dropped.
    closed_ = true;
  }

  // Goes by geometry alone, so a window that is hidden but not closed still has a display.
  std::optional<DisplayId> currentDisplay() const override {
    if (closed_) return std::nullopt;
    return screenHolding(canvasScreens(*service_->server), frame());
  }

  void setScreenChangeHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

  // Tells the handler, on the main queue, when the window's screen changed.
  void recheck() {
    if (closed_) return;
    auto now = currentDisplay();
    if (now == lastScreen_) return;
    // Recorded before posting: when several signals report one move from display 1 to 2, the first
    // posts and the others find no change.
    lastScreen_ = now;
    // The window may be destroyed before the posted call runs, so `this` is used only after this
    // flag has been checked.
    std::weak_ptr<bool> alive = alive_;
    service_->queue->post([this, alive] {
      auto living = alive.lock();
      if (!living || !*living || closed_ || !handler_) return;
      // Runs a copy, because the handler may replace itself or destroy the window while it runs.
      auto handler = handler_;
      handler();
    });
  }

 private:
  void watchScreen(QScreen* screen) {
    QObject::connect(screen, &QScreen::geometryChanged, widget_, [this] { recheck(); });
  }

  // An empty input shape: clicks and motion reach the windows below.
  void passInputThrough() {
    xcb_connection_t* c = service_->connection;
    // Setting the shape to a list of zero rectangles leaves no input area at all.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED,
                         static_cast<xcb_window_t>(widget_->winId()), 0, 0, 0, nullptr);
    // xcb buffers requests; without a flush this one could wait unsent.
    xcb_flush(c);
  }

  std::shared_ptr<QtCanvasService::Impl> service_;
  std::shared_ptr<QtPictureLayer> layer_;
  // Has no Qt parent: the destructor deletes it.
  CanvasWidget* widget_;
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Held by the service weakly, for the display service's notifications.
  std::shared_ptr<std::function<void()>> recheckHook_ =
      std::make_shared<std::function<void()>>([this] { recheck(); });
  std::function<void()> handler_;
  std::optional<DisplayId> lastScreen_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<QtCanvasService> QtCanvasService::make(std::shared_ptr<DisplayServer> server, base::MainQueue& queue) {
  if (!server) return nullptr;
  // Null when there is no application object yet or when Qt does not run on X11; no service is
  // made then.
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return nullptr;
  auto impl = std::make_shared<Impl>();
  impl->queue = &queue;
  impl->server = std::move(server);
  impl->connection = x11->connection();
  const xcb_setup_t* setup = xcb_get_setup(impl->connection);
  auto screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return nullptr;
  impl->root = screens.data->root;
  // Qt tells screens that come and go; the display service also tells moves.
  // Registrations last as long as the process; this one ends with the service.
  std::weak_ptr<Impl> weak = impl;
  registerDisplayReconfigurationCallback([weak](DisplayId, std::uint32_t flags) {
    // The begin notice comes before the layout changes, so a recheck would still see the old one.
    if (flags & kDisplayBeginConfiguration) return;
    if (auto alive = weak.lock()) {
      // Posted because the window list belongs to the main thread. The task holds the service
      // weakly again, as it may end before the task runs.
      alive->queue->post([weak] {
        if (auto service = weak.lock()) service->recheckAll();
      });
    }
  });
  return std::shared_ptr<QtCanvasService>(new QtCanvasService(std::move(impl)));
}

QtCanvasService::QtCanvasService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
QtCanvasService::~QtCanvasService() = default;

std::shared_ptr<PictureLayer> QtCanvasService::makeLayer() { return std::make_shared<QtPictureLayer>(); }

std::unique_ptr<CanvasWindow> QtCanvasService::makeWindow(double width, double height,
                                                          std::shared_ptr<PictureLayer> layer) {
  auto ours = std::dynamic_pointer_cast<QtPictureLayer>(layer);
  if (layer && !ours) return nullptr;  // a layer of another backend cannot be painted here
  const QSize size(int(std::lround(width)), int(std::lround(height)));
  // Tested after rounding: a width of 0.4 becomes 0 and gives no window.
  if (size.isEmpty()) return nullptr;
  return std::make_unique<QtCanvasWindow>(impl_, std::move(ours), size);
}

std::optional<DisplayRect> QtCanvasService::screenFrame(DisplayId display) {
  // Mirror copies and inactive displays are not in this list, so their ids find nothing.
  for (const auto& screen : canvasScreens(*impl_->server)) {
    if (screen.id == display) return screen.frame;
  }
  return std::nullopt;
}

}  // namespace pelorin::platform
