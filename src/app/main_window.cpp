#include "app/main_window.h"

#include <QShowEvent>

namespace pelorin::app {

MainWindow::MainWindow() {
  setObjectName("main");
  setWindowTitle("Orvanta");  // the product name as it is, never translated
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  resize(kDefaultWidth, kDefaultHeight);
  setCentralWidget(new QWidget(this));
}

void MainWindow::open() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Not when only the minimised window comes back: that is no new showing.
  if (!event->spontaneous()) emit shown();
}

}  // namespace pelorin::app
