#include "app/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenuBar>
#include <QPixmap>
#include <cstdlib>

// Fontconfig keeps a cache Qt never frees: not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pelorin::app {
namespace {

QApplication& widgetApplication() {
  if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return *existing;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "app_tests";
  static char* argv[] = {name, nullptr};
  static auto* application = new QApplication(argc, argv);
  return *application;
}

QStringList titles(const QList<QAction*>& actions) {
  QStringList result;
  for (QAction* action : actions) result << action->text();
  return result;
}

TEST(MainWindow, OpensAtItsDefaultSizeWithTheFixedMenus) {
  widgetApplication();
  int quits = 0;
  MainWindow window({.quit = [&] { ++quits; }, .helpAddress = "https://aide.example/orvanta"});
  window.open();
  EXPECT_EQ(window.windowTitle(), "Orvanta");
  EXPECT_EQ(window.size(), QSize(940, 760));
  EXPECT_EQ(window.minimumSize(), QSize(880, 700));
  window.resize(400, 300);
  EXPECT_EQ(window.size(), QSize(880, 700)) << "the user cannot make it smaller";
  window.resize(940, 760);

  EXPECT_EQ(titles(window.menuBar()->actions()), (QStringList{"Orvanta", "Aide"}));
  QMenu* appMenu = window.menuBar()->actions()[0]->menu();
  EXPECT_EQ(titles(appMenu->actions()), QStringList{"Quitter Orvanta"});
  EXPECT_EQ(window.quitAction()->shortcut(), QKeySequence("Ctrl+Q"));
  window.quitAction()->trigger();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(titles(window.menuBar()->actions()[1]->menu()->actions()), QStringList{"Aide en ligne"});

  QPixmap picture = window.grab();
  EXPECT_EQ(picture.size(), QSize(940, 760));
  EXPECT_TRUE(picture.save(PELORIN_BINARY_DIR "/main-window.png"));
}

TEST(MainWindow, HasNoHelpMenuWithoutAnAddress) {
  widgetApplication();
  MainWindow window({.quit = [] {}, .helpAddress = std::nullopt});
  EXPECT_EQ(titles(window.menuBar()->actions()), QStringList{"Orvanta"});
  EXPECT_EQ(window.helpAction(), nullptr);
}

}  // namespace
}  // namespace pelorin::app
