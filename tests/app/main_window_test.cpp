/*
 * Drives the real main window, alone and filled with its page: its sizes, how the page follows the
 * model, what the keyboard reaches, and how a quit or a shortcut behaves while a sheet is open. In
 * the filled tests a write to the rig's model reaches the page through ModelRefresh when the queue
 * runs, so they run the queue between a write and a look at the page. Sheets are opened on the
 * page itself and show without such a run. Several tests also save pictures under buildPath for a
 * look by eye.
 */
#include "app/main_window.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QMenuBar>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>

#include "app/app_fixture.h"
#include "app/app_shell.h"
#include "app/cast_commands.h"
#include "app/orderly_quit.h"
#include "support/tree_paths.h"
#include "ui/kit/appearance.h"

#include <algorithm>
#include <map>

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
  // Connected before the first open(), so that the first showing is counted too.
  QObject::connect(&window, &MainWindow::shown, [&] { ++shown; });

  window.open();
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(window.windowTitle(), "Orvanta");
  EXPECT_EQ(window.size(), QSize(940, 760));
  EXPECT_EQ(window.minimumSize(), QSize(880, 700));
  window.resize(400, 300);
  EXPECT_EQ(window.size(), QSize(880, 700)) << "the user cannot make it smaller";
  // Back to the default, because the size must survive the closing and reopening below and the
  // picture must measure 940 × 760.
  window.resize(940, 760);

  // Raising an open window is no new showing; reopening a closed one is.
  window.open();
  EXPECT_EQ(shown, 1);
  window.close();
  window.open();
  EXPECT_EQ(shown, 2);

  QPixmap picture = window.grab();
  // A pixmap's size is in device pixels, so it equals the window's size only at a device pixel
  // ratio of 1.
  EXPECT_EQ(picture.size(), QSize(940, 760));
  EXPECT_TRUE(picture.save(QString::fromStdString(buildPath("main-window.png"))));
}

// What a desktop leaves the window: its work area less the frame its window
// manager puts around it.
TEST(MainWindow, OpensNoLargerThanTheDesktopsFreeAreaWithItsFrame) {
  struct Case {
    const char* desktop;
    QRect available;
    QMargins frame;
    QSize wanted, size, minimum;
  };
  // The free height is the available height less the top and bottom margins: 741 − 20 − 5 = 716
  // cuts the wanted 760 but leaves the minimum of 700 alone, while 736 − 37 = 699 lowers both. The
  // width is handled apart from the height: 1366 − 1 − 1 = 1364 leaves 940 as it is, and 800 cuts
  // both the width and its minimum to 800.
  const Case cases[] = {
      {"wide screen", {0, 0, 1920, 1080}, {1, 20, 1, 5}, {940, 760}, {940, 760}, {880, 700}},
      {"a larger size the user gave", {0, 0, 1920, 1080}, {}, {1200, 900}, {1200, 900}, {880, 700}},
      {"1366 × 768 under a 27 px bar", {0, 27, 1366, 741}, {1, 20, 1, 5}, {940, 760}, {940, 716}, {880, 700}},
      // Even the smallest size does not fit under the top bar and title bar.
      {"GNOME at 1366 × 768", {0, 32, 1366, 736}, {0, 37, 0, 0}, {940, 760}, {940, 699}, {880, 699}},
      {"800 × 600", {0, 0, 800, 600}, {}, {940, 760}, {800, 600}, {800, 600}},
  };
  for (const Case& c : cases) {
    // The desktop comes in as plain numbers, so no screen of that size is needed.
    const MainWindow::Fit fit = MainWindow::fitting(c.available, c.frame, c.wanted);
    EXPECT_EQ(fit.size, c.size) << c.desktop;
    EXPECT_EQ(fit.minimum, c.minimum) << c.desktop;
  }
}

// The statistics flush of a quit that never ends by itself.
struct PendingFlush final : StatisticsFlush {
  // Keeps done without calling it and returns a cancel function that does nothing, so a quit that
  // waits for this flush gets no answer from it.
  std::function<void()> flush(std::function<void()> done) override {
    pending = std::move(done);
    return [] {};
  }
  std::function<void()> pending;
};

// The window filled with its page, as the application opens it.
class FilledWindow : public ::testing::Test {
 protected:
  // The page goes in before the window opens, so the first showing already has it.
  FilledWindow() {
    window.fill(refresh, {.model = *rig.model, .queue = rig.queue});
    window.open();
  }

  // Before any widget member.
  QApplication& application = widgetApplication();
  // Members are destroyed in reverse order: first the window with its page, then the refresh
  // handed to it, then the rig whose queue and model both use. Another order would leave
  // references to objects already gone.
  test::ModelRig rig;
  ModelRefresh refresh{rig.queue, *rig.model};
  MainWindow window;
};

TEST_F(FilledWindow, ThePageRefreshesOncePerTurnAndNeverMakesTheWindowSmaller) {
  // Lets what the opening posted finish first, so the changes below make a turn of their own.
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
  // An explicit minimum size overrides the hint in Qt, so a page asking for more than 880 × 700
  // would be squeezed at the smallest size instead of keeping the window larger.
  EXPECT_LE(window.minimumSizeHint().width(), 880);
  EXPECT_LE(window.minimumSizeHint().height(), 700);
  QPixmap picture = window.grab();
  EXPECT_EQ(picture.size(), QSize(880, 700));
  EXPECT_TRUE(picture.save(QString::fromStdString(buildPath("main-window-smallest.png"))));
}

TEST_F(FilledWindow, TheLastStepCanBeReachedAtTheDefaultAndSmallestSizes) {
  rig.model->discovery().setDevices({CastDevice{"tv", "TV", "192.0.2.1", 8009, "Chromecast"}});
  rig.model->choose("tv");
  rig.queue.runUntilIdle();
  windows::ContentView* page = window.content();
  for (const QSize size : {QSize(940, 760), QSize(880, 700)}) {
    window.resize(size);
    // Layouts follow a resize partly through posted events; positions read before these are
    // handled could be the old ones.
    QCoreApplication::processEvents();
    QScrollArea* scroll = page->scroll();
    QWidget* menu = page->imageStep()->resolutionMenu();
    ASSERT_TRUE(menu->isVisible());
    // The menu's lower edge in the coordinates of the scrolled column, which stay the same
    // wherever the column is scrolled to.
    const int bottom = menu->mapTo(scroll->widget(), QPoint(0, menu->height())).y();
    // Either the whole column shows or a scroll bar leads down to it.
    EXPECT_TRUE(bottom <= scroll->viewport()->height() || scroll->verticalScrollBar()->isVisible())
        << size.width() << " × " << size.height();
    // Measured against the viewport this time, where scrolling does move the menu: its lower edge
    // must really come into view, not just have a scroll bar beside it.
    scroll->ensureWidgetVisible(menu);
    EXPECT_LE(menu->mapTo(scroll->viewport(), QPoint(0, menu->height())).y(), scroll->viewport()->height());
    window.grab().save(QString::fromStdString(
        buildPath("main-window-step3-" + std::to_string(size.width()) + ".png")));
  }
}

// Pixels of two pictures of one control whose channels differ by more than a
// faint shade.
int differingPixels(const QImage& a, const QImage& b) {
  // Pictures of different sizes count as different in every pixel of the first, which also keeps
  // the loops below inside both pictures.
  if (a.size() != b.size()) return a.width() * a.height();
  const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
  int differing = 0;
  for (int row = 0; row < x.height(); ++row) {
    for (int column = 0; column < x.width(); ++column) {
      const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
      // The largest of the three channel differences decides: 64 still counts as alike, 65 as
      // different. Alpha is left out.
      if (std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) >
          64) {
        ++differing;
      }
    }
  }
  return differing;
}

// Tells controls apart in failure messages; one without an accessible name still shows its class.
std::string named(const QWidget* control) {
  const QString name = control->accessibleName();
  return control->metaObject()->className() + std::string(" ") + name.toStdString();
}

// Tab goes round the window's controls; at each stop the control's picture
// differs from its picture once the focus moved on: a ring, in light and dark.
TEST_F(FilledWindow, EveryStopOfTheKeyboardShowsWhereItIsInLightAndDark) {
  rig.model->discovery().setDevices({CastDevice{"tv", "TV du salon", "192.0.2.1", 8009, "Chromecast"}});
  rig.model->choose("tv");
  rig.listing.content.displays = {ShareableDisplay{.displayID = 1, .frame = {0, 0, 1920, 1080}}};
  rig.model->refreshSources();
  rig.queue.runUntilIdle();
  rig.model->setSelectedDisplay(1);  // « Diffuser » on
  // Tab skips disabled controls, so the page must have taken over the selection before the round
  // starts.
  rig.queue.runUntilIdle();
  window.activateWindow();
  // Keyboard focus and its ring need an active window; without one the pictures below would prove
  // nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    kit::setDarkAppearance(dark);
    rig.queue.runUntilIdle();
    std::vector<QWidget*> stops;
    QImage focused;
    // Each turn presses Tab once, then compares the picture taken of the previous stop while it
    // had the focus with one taken now that it has lost it. The comparison comes before the break,
    // so the last stop is checked as well when the focus comes back to a control already seen.
    for (;;) {
      // When no control has the focus yet, the key goes to the window itself.
      QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_Tab);
      QWidget* control = QApplication::focusWidget();
      ASSERT_NE(control, nullptr);
      if (!stops.empty()) {
        QWidget* left = stops.back();
        EXPECT_GE(differingPixels(focused, left->grab().toImage()), 40) << named(left) << " shows no focus";
      }
      // Any earlier stop ends the round, not only the first, so a smaller circle inside the window
      // cannot keep the loop going.
      if (std::find(stops.begin(), stops.end(), control) != stops.end()) break;
      // Up to 40 different stops are accepted; a 41st fails the test instead of running on.
      ASSERT_LT(stops.size(), 40u) << "Tab goes round";
      stops.push_back(control);
      focused = control->grab().toImage();
      focused.save(QString::fromStdString(buildPath("main-window-focus-" + std::string(dark ? "dark-" : "light-") +
                                                    std::to_string(stops.size()) + ".png")));
    }
    std::string order;
    for (QWidget* stop : stops) order += named(stop) + "; ";
    EXPECT_GE(stops.size(), 10u) << order;
    // From the header's settings button down to « Diffuser ».
    EXPECT_NE(std::find(stops.begin(), stops.end(), window.content()->settingsButton()), stops.end());
    EXPECT_NE(std::find(stops.begin(), stops.end(), window.content()->sessionBar()->button()), stops.end()) << order;
  }
  // The appearance is not part of the fixture, so it is set back for the tests that run after this
  // one in the same process.
  kit::setDarkAppearance(false);
}

TEST_F(FilledWindow, TheQuitClosesTheOpenSheetBeforeItReturns) {
  AppShell shell(nullptr);
  // The shell knows the window only through this callback, which is how the quit reaches the
  // sheet.
  shell.onDismissSheets([&] { window.dismissSheet(); });
  PendingFlush flush;
  OrderlyQuit quit(rig.queue, flush, shell);

  window.content()->setSheet(windows::DashboardSheet::preferences);
  // The sheet must be open and known to the shell beforehand, or the checks after the quit would
  // pass without proving anything.
  ASSERT_NE(attachedSheet(window), nullptr);
  ASSERT_TRUE(shell.sheetOpen());
  // The queue is not run after this call and the flush stays pending, so the sheet can only have
  // been closed inside quit() itself.
  quit.quit();
  EXPECT_EQ(attachedSheet(window), nullptr);
  EXPECT_FALSE(shell.sheetOpen());
  // The page's own record of its sheet must be cleared along with the dialog.
  EXPECT_EQ(window.content()->sheet(), std::nullopt);
}

TEST_F(FilledWindow, TheMenuShortcutsWorkWhileASheetHasTheFocus) {
  std::map<QString, int> fired;
  CastCommands commands(*rig.model,
                        {.quit = [&] { ++fired["quit"]; },
                         .openMain = [] {},
                         .startSelected = [&] { ++fired["start"]; },
                         .stop = [&] { ++fired["stop"]; }},
                        &window);
  commands.install(*window.menuBar());
  // A start that is not possible brings the main window forward instead:
  // either way the item ran.
  QObject::connect(commands.startAction(), &QAction::triggered, [&] { ++fired["start item"]; });
  QObject::connect(commands.secondScreenAction(), &QAction::triggered, [&] { ++fired["second screen"]; });

  struct Shortcut {
    QKeyCombination keys;
    bool busy;  // the session state the item needs to be enabled
    const char* runs;
  };
  // Quit is tried both idle and busy, since it must work during a session too; the others run only
  // in the state that enables them.
  const Shortcut shortcuts[] = {{Qt::CTRL | Qt::SHIFT | Qt::Key_S, false, "start item"},
                                {Qt::CTRL | Qt::SHIFT | Qt::Key_E, false, "second screen"},
                                {Qt::CTRL | Qt::Key_Period, true, "stop"},
                                {Qt::CTRL | Qt::Key_Q, false, "quit"},
                                {Qt::CTRL | Qt::Key_Q, true, "quit"}};
  for (auto sheet : {windows::DashboardSheet::preferences, windows::DashboardSheet::display,
                     windows::DashboardSheet::resolution, windows::DashboardSheet::diagnostics}) {
    for (const Shortcut& shortcut : shortcuts) {
      const std::string what = std::string(windows::rawValue(sheet)) + " " + shortcut.runs;
      rig.model->setBusy(shortcut.busy);
      // Lets the page take over the busy state before the sheet opens on it.
      rig.queue.runUntilIdle();
      window.content()->setSheet(sheet);
      QDialog* dialog = window.content()->sheetDialog();
      ASSERT_NE(dialog, nullptr) << what;
      dialog->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(dialog)) << what;
      // A name that has not fired yet reads as 0. The counts carry on from sheet to sheet, so each
      // press is compared with the count just before it, and a shortcut that ran twice would fail
      // as well.
      const int before = fired[shortcut.runs];
      // The key goes to the dialog and not to the main window, so it works only if the shortcuts
      // hold for the whole application.
      QTest::keyClick(dialog, shortcut.keys.key(), shortcut.keys.keyboardModifiers());
      EXPECT_EQ(fired[shortcut.runs], before + 1) << what;
      // Closing the sheet each time makes the next round open and activate a dialog of its own.
      window.content()->setSheet(std::nullopt);
    }
  }
  rig.model->setBusy(false);
}

}  // namespace
}  // namespace pelorin::app
