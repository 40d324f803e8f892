#include "app/main_window.h"

#include <QDesktopServices>
#include <QMenuBar>
#include <QUrl>

#include "cast/localized.h"

namespace pelorin::app {
namespace {
constexpr char kProductName[] = "Orvanta";
}

MainWindow::MainWindow(MenuActions actions) {
  setObjectName("main");
  setWindowTitle(kProductName);  // the product name as it is, never translated
  setMinimumSize(kMinimumWidth, kMinimumHeight);
  resize(kDefaultWidth, kDefaultHeight);
  setCentralWidget(new QWidget(this));

  // Titles of the application and help menus are fixed; the items go through L().
  QMenu* appMenu = menuBar()->addMenu(kProductName);
  quitAction_ = appMenu->addAction(QString::fromStdString(L("Quitter ", std::string(kProductName))));
  quitAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quitAction_->setShortcutContext(Qt::ApplicationShortcut);
  quitAction_->setMenuRole(QAction::NoRole);
  connect(quitAction_, &QAction::triggered, this, [quit = actions.quit] {
    if (quit) quit();
  });

  if (actions.helpAddress) {
    QMenu* helpMenu = menuBar()->addMenu("Aide");
    helpAction_ = helpMenu->addAction(QString::fromStdString(L("Aide en ligne")));
    const QUrl address(QString::fromStdString(*actions.helpAddress));
    connect(helpAction_, &QAction::triggered, this, [address] { QDesktopServices::openUrl(address); });
  }
}

void MainWindow::open() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

}  // namespace pelorin::app
