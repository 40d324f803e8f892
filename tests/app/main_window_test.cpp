#include "app/main_window.h"

#include <gtest/gtest.h>

#include <QMenuBar>
#include <QPixmap>

#include "app/app_fixture.h"
#include "app/app_shell.h"
#include "app/cast_commands.h"
#include "app/orderly_quit.h"
#include "support/tree_paths.h"

// Fontconfig keeps a cache Qt never frees: not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pelorin::app {
namespace {

using pelorin::testing::buildPath;
using test::widgetApplication;

TEST(MainWindow, OpensAtItsDefaultSizeWithTheMenusAndSaysEachTimeItShows) {
  widgetApplication();
  test::ModelRig rig;
  MainWindow window;
  CastCommands commands(*rig.model, {.quit = [] {}, .openMain = [] {}, .helpAddress = "https://aide.example/orvanta"},
                        &window);
  commands.install(*window.menuBar());
  int shown = 0;
  QObject::connect(&window, &MainWindow::shown, [&] { ++shown; });

  window.open();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(window.windowTitle(), "Orvanta");
  EXPECT_EQ(window.size(), QSize(940, 760));
  EXPECT_EQ(window.minimumSize(), QSize(880, 700));
  window.resize(400, 300);
  EXPECT_EQ(window.size(), QSize(880, 700)) << "the user cannot make it smaller";
  window.resize(940, 760);

  // Raising an open window is no new showing; reopening a closed one is.
  window.open();
  EXPECT_EQ(shown, 1);
  window.close();
  window.open();
  EXPECT_EQ(shown, 2);

  QPixmap picture = window.grab();
  EXPECT_EQ(picture.size(), QSize(940, 760));
  EXPECT_TRUE(picture.save(QString::fromStdString(buildPath("main-window.png"))));
}

// The statistics flush of a quit that never ends by itself.
struct PendingFlush final : StatisticsFlush {
  std::function<void()> flush(std::function<void()> done) override {
    pending = std::move(done);
    return [] {};
  }
  std::function<void()> pending;
};

// The window filled with its page, as the application opens it.
class FilledWindow : public ::testing::Test {
 protected:
  FilledWindow() {
    window.fill(refresh, {.model = *rig.model, .queue = rig.queue});
    window.open();
  }

  // Before any widget member.
  QApplication& application = widgetApplication();
  test::ModelRig rig;
  ModelRefresh refresh{rig.queue, *rig.model};
  MainWindow window;
};

TEST_F(FilledWindow, ThePageRefreshesOncePerTurnAndNeverMakesTheWindowSmaller) {
  rig.queue.runUntilIdle();
  windows::ContentView* page = window.content();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(window.centralWidget(), page);
  EXPECT_EQ(page->sessionBar()->button()->text(), "Diffuser");

  rig.model->setBusy(true);
  rig.model->setPhase("Connexion à Salon");
  EXPECT_EQ(page->sessionBar()->button()->text(), "Diffuser") << "not before the turn ends";
  rig.queue.runUntilIdle();
  EXPECT_EQ(page->sessionBar()->button()->text(), "Annuler");
  EXPECT_EQ(page->sessionBar()->title()->text(), "Connexion à Salon");

  // The page fits the smallest window; the scrolling column takes the rest.
  window.resize(400, 300);
  EXPECT_EQ(window.size(), QSize(880, 700));
  EXPECT_LE(window.minimumSizeHint().width(), 880);
  EXPECT_LE(window.minimumSizeHint().height(), 700);
  EXPECT_EQ(page->scroll()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  QPixmap picture = window.grab();
  EXPECT_EQ(picture.size(), QSize(880, 700));
  EXPECT_TRUE(picture.save(QString::fromStdString(buildPath("main-window-smallest.png"))));
}

TEST_F(FilledWindow, TheQuitClosesTheOpenSheetBeforeItReturns) {
  AppShell shell(nullptr);
  shell.onDismissSheets([&] { window.dismissSheet(); });
  PendingFlush flush;
  OrderlyQuit quit(rig.queue, flush, shell);

  window.content()->setSheet(windows::DashboardSheet::preferences);
  ASSERT_NE(attachedSheet(window), nullptr);
  ASSERT_TRUE(shell.sheetOpen());
  quit.quit();
  EXPECT_EQ(attachedSheet(window), nullptr);
  EXPECT_FALSE(shell.sheetOpen());
  EXPECT_EQ(window.content()->sheet(), std::nullopt);
}

}  // namespace
}  // namespace pelorin::app
