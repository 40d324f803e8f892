#include "app/main_window.h"

#include <QDialog>
#include <QMoveEvent>
#include <QScreen>
#include <QShowEvent>
#include <algorithm>

#include "app/app_shell.h"

namespace pelorin::app {

MainWindow::MainWindow() {
  setObjectName("main");
  setWindowTitle("Orvanta");  // the product name as it is, never translated
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  resize(kDefaultWidth, kDefaultHeight);
  setCentralWidget(new QWidget(this));
}

MainWindow::Fit MainWindow::fitting(const QRect& available, const QMargins& frame, const QSize& wanted) {
  const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                   std::max(1, available.height() - frame.top() - frame.bottom()));
  // On a short screen the steps scroll between the header and the session
  // bar rather than the window passing the screen's edge with its button.
  const QSize minimum = QSize(kMinimumWidth, kMinimumHeight).boundedTo(room);
  return {wanted.boundedTo(room).expandedTo(minimum), minimum};
}

MainWindow::~MainWindow() {
  if (refresh_) refresh_->unsubscribe(subscription_);
}

void MainWindow::fill(ModelRefresh& refresh, windows::ContentView::Setup setup) {
  if (refresh_) refresh_->unsubscribe(subscription_);
  content_ = new windows::ContentView(std::move(setup));
  setCentralWidget(content_);
  refresh_ = &refresh;
  subscription_ = refresh.subscribe([this] { content_->refresh(); });
  connect(this, &MainWindow::shown, content_, [this] { content_->appeared(); });
}

void MainWindow::dismissSheet() {
  if (content_) content_->setSheet(std::nullopt);
}

void MainWindow::open() {
  if (isMinimized()) showNormal();
  if (!isVisible()) {
    // The frame is known once the window manager has put it on: fitted now
    // with the last frame known (none at the first opening), again then.
    fitToScreen();
    awaitingFrame_ = true;
  }
  show();
  raise();
  // An open sheet keeps the keyboard: activating the window it blocks would
  // leave the sheet deaf to Escape and typing.
  if (QDialog* sheet = attachedSheet(*this)) {
    sheet->raise();
    sheet->activateWindow();
    return;
  }
  activateWindow();
}

void MainWindow::fitToScreen() {
  const QScreen* shownOn = screen();
  if (!shownOn) return;
  const QRect available = shownOn->availableGeometry();
  const QRect outer = frameGeometry(), inner = geometry();
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                       outer.bottom() - inner.bottom());
  const Fit fit = fitting(available, frame, size());
  setMinimumSize(fit.minimum);
  if (fit.size != size()) resize(fit.size);
  // A frame past the area's edges comes back inside.
  const QSize framed = fit.size.grownBy(frame);
  const auto inside = [](int at, int from, int room, int length) {
    return std::clamp(at, from, std::max(from, from + room - length));
  };
  const QPoint within(inside(outer.left(), available.left(), available.width(), framed.width()),
                      inside(outer.top(), available.top(), available.height(), framed.height()));
  if (isVisible() && within != outer.topLeft()) move(within);
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  if (!awaitingFrame_ || frameGeometry() == geometry()) return;
  awaitingFrame_ = false;
  fitToScreen();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Not when only the minimised window comes back: that is no new showing.
  if (!event->spontaneous()) emit shown();
}

}  // namespace pelorin::app
