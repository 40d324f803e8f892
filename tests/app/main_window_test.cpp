#include "app/main_window.h"

#include <gtest/gtest.h>

#include <QMenuBar>
#include <QPixmap>

#include "app/app_fixture.h"
#include "app/cast_commands.h"

// Fontconfig keeps a cache Qt never frees: not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace pelorin::app {
namespace {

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
  EXPECT_TRUE(picture.save(PELORIN_BINARY_DIR "/main-window.png"));
}

}  // namespace
}  // namespace pelorin::app
