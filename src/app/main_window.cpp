#include "app/main_window.h"

#include <QDialog>
#include <QShowEvent>

#include "app/app_shell.h"

namespace pelorin::app {

MainWindow::MainWindow() {
  setObjectName("main");
  setWindowTitle("Orvanta");  // the product name as it is, never translated
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  resize(kDefaultWidth, kDefaultHeight);
  setCentralWidget(new QWidget(this));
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

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Not when only the minimised window comes back: that is no new showing.
  if (!event->spontaneous()) emit shown();
}

}  // namespace pelorin::app
