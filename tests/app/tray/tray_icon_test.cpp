// The tray icon as a desktop's status-notifier host sees it: registered with
// the watcher, its tooltip and symbol following the model, its activation
// opening and closing the panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QMenu>
#include <QMoveEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QThread>
#include <cmath>
#include <mutex>

#include "app/app_fixture.h"
#include "app/qt_application.h"
#include "app/status_notifier_watcher.h"
#include "app/tray_icon.h"
#include "app/ui_smoke.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/process.h"
#include "support/tree_paths.h"
#include "support/x_server.h"
#include "support/xwd.h"
#include "ui/kit/appearance.h"
#include "ui/kit/ink.h"

// The font and bus libraries keep caches they never free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace pelorin::app::test {
namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// Reads an array of (width, height, ARGB bytes) and keeps the widest's bytes.
QByteArray largestPixmap(const QDBusArgument& argument) {
  QByteArray largest;
  int largestWidth = 0;
  argument.beginArray();
  while (!argument.atEnd()) {
    argument.beginStructure();
    int width = 0, height = 0;
    QByteArray bytes;
    argument >> width >> height >> bytes;
    argument.endStructure();
    if (width > largestWidth) {
      largestWidth = width;
      largest = bytes;
    }
  }
  argument.endArray();
  return largest;
}

// The share of the icon's pixels that stand out from a panel of `panel`
// colour (WCAG contrast of at least 3:1 once laid over it), read from the
// host's ARGB bytes (big-endian, square).
double standingOut(const QByteArray& argb, QRgb panel) {
  const auto luminance = [](double r, double g, double b) {
    const auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const double back = luminance(qRed(panel) / 255.0, qGreen(panel) / 255.0, qBlue(panel) / 255.0);
  const int pixels = static_cast<int>(argb.size() / 4);
  int standing = 0;
  for (int i = 0; i < pixels; ++i) {
    const auto byte = [&](int k) { return static_cast<unsigned char>(argb[4 * i + k]) / 255.0; };
    const double a = byte(0);
    const auto over = [&](double c, int p) { return a * c + (1 - a) * p / 255.0; };
    const double l = luminance(over(byte(1), qRed(panel)), over(byte(2), qGreen(panel)), over(byte(3), qBlue(panel)));
    const double ratio = (std::max(l, back) + 0.05) / (std::min(l, back) + 0.05);
    if (ratio >= 3) ++standing;
  }
  return pixels ? static_cast<double>(standing) / pixels : 0;
}

struct TrayItem {
  QString itemTitle;  // what hosts list the item by
  QString title, text;
  QByteArray largestIcon;
};

// The laptop screen the views are checked against, under a desktop's top bar.
constexpr int kScreenWidth = 1366, kScreenHeight = 768, kTopBar = 27;

using Watcher = StatusNotifierWatcher;

class TrayIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = testing::TestXServer::xvfb(kScreenWidth, kScreenHeight).release();
    std::string whyNot;
    bus = testing::PrivateBus::start(whyNot).release();
    if (!xvfb->running() || !bus) return;
    // The free area a desktop with a top bar announces, as Qt reads it.
    const auto area = testing::runProcess({"xprop", "-display", xvfb->display(), "-root", "-f", "_NET_WORKAREA", "32c",
                                           "-set", "_NET_WORKAREA",
                                           "0, " + std::to_string(kTopBar) + ", " + std::to_string(kScreenWidth) +
                                               ", " + std::to_string(kScreenHeight - kTopBar)});
    if (area.exitCode != 0) return;
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_QPA_PLATFORMTHEME", "generic", 1);
    static int argc = 1;
    static char name[] = "app_tray_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the test process
    nameApplication(false);         // as the program names itself

    watcherThread = new QThread;
    watcherThread->start();
    watcher = new Watcher;
    watcher->moveToThread(watcherThread);
    QMetaObject::invokeMethod(
        watcher,
        [] {
          QDBusConnection connection = QDBusConnection::connectToBus(bus->address().c_str(), "watcher");
          connection.registerVirtualObject(kWatcherPath, watcher);
          connection.registerService(kWatcherService);
        },
        Qt::BlockingQueuedConnection);
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb && xvfb->running()) << (xvfb ? xvfb->failure() : "");
    ASSERT_NE(bus, nullptr);
  }

  // Runs Qt's loop and the model's queue until `done`. The bound is real
  // time, not turns: a turn with nothing to do returns at once, so a count
  // of turns lasts as long as the machine is fast.
  bool until(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(20000);
    while (!done() && !deadline.hasExpired()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      rig.queue.runUntilIdle();
    }
    return done();
  }

  // A call to the item, answered while our loop runs (the item lives on it).
  QDBusMessage callItem(const QString& service, const QString& interface, const QString& member,
                        const QVariantList& arguments) {
    QDBusConnection probe = QDBusConnection::connectToBus(bus->address().c_str(), "probe");
    QDBusMessage message = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", interface, member);
    message.setArguments(arguments);
    QDBusPendingCall call = probe.asyncCall(message);
    until([&] { return call.isFinished(); });
    return call.reply();
  }

  TrayItem read(const QString& service) {
    TrayItem item;
    const QDBusMessage name = callItem(service, "org.freedesktop.DBus.Properties", "Get", {kItemInterface, "Title"});
    if (name.type() == QDBusMessage::ReplyMessage && !name.arguments().isEmpty()) {
      item.itemTitle = name.arguments().first().value<QDBusVariant>().variant().toString();
    }
    const QDBusMessage tip = callItem(service, "org.freedesktop.DBus.Properties", "Get", {kItemInterface, "ToolTip"});
    if (tip.type() == QDBusMessage::ReplyMessage && !tip.arguments().isEmpty()) {
      const QDBusArgument argument = tip.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
      argument.beginStructure();
      QString iconName;
      argument >> iconName;
      largestPixmap(argument);
      argument >> item.title >> item.text;
      argument.endStructure();
    }
    const QDBusMessage pixmaps =
        callItem(service, "org.freedesktop.DBus.Properties", "Get", {kItemInterface, "IconPixmap"});
    if (pixmaps.type() == QDBusMessage::ReplyMessage && !pixmaps.arguments().isEmpty()) {
      const QDBusArgument argument =
          pixmaps.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
      item.largestIcon = largestPixmap(argument);
    }
    return item;
  }

  static inline testing::TestXServer* xvfb = nullptr;
  static inline testing::PrivateBus* bus = nullptr;
  static inline QThread* watcherThread = nullptr;
  static inline Watcher* watcher = nullptr;

  ModelRig rig;
  ModelRefresh refresh{rig.queue, *rig.model};
  QMenu menu;
  int openedMain = 0;
};

TEST_F(TrayIconTest, RegistersFollowsTheModelWithAnEscapedTooltipAndActivationTogglesThePanel) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  menu.addAction("Quitter Orvanta");
  auto tray = TrayIcon::create(refresh, rig.queue, {.openMain = [this] { ++openedMain; }, .quit = [] {}},
                               {.store = rig.defaults}, &menu);
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(tray->visible());
  ASSERT_TRUE(until([] { return !watcher->items().isEmpty(); }));
  const QString service = watcher->items().last();

  rig.model->setPhase("Connexion à <img src=x> Salon & <b>Co</b>");
  rig.queue.runUntilIdle();
  TrayItem idle = read(service);
  EXPECT_EQ(idle.itemTitle.toStdString(), "Orvanta");
  // The host shows the tooltip's title, which it may read as markup.
  EXPECT_EQ(idle.title.toStdString(),
            "Orvanta, Connexion à &lt;img src=x&gt; Salon &amp; &lt;b&gt;Co&lt;/b&gt;");
  EXPECT_FALSE(idle.largestIcon.isEmpty());

  rig.model->setBusy(true);
  rig.model->setStreaming(true);
  rig.queue.runUntilIdle();
  TrayItem live = read(service);
  EXPECT_EQ(tray->look(), menu::TrayLook::streaming);
  EXPECT_NE(live.largestIcon, idle.largestIcon);

  rig.model->setStreaming(false);
  rig.model->setBusy(false);
  rig.queue.runUntilIdle();
  EXPECT_EQ(read(service).largestIcon, idle.largestIcon);

  // The host's click at a point of the top bar: the panel opens there, inside the screen.
  callItem(service, kItemInterface, "Activate", {1200, 10});
  ASSERT_TRUE(until([&] { return tray->openPanel() != nullptr; }));
  CastMenuPanel* panel = tray->openPanel();
  EXPECT_EQ(panel->width(), CastMenuPanel::kWidth);
  ASSERT_TRUE(until([&] { return panel->isVisible() && panel->geometry().right() < kScreenWidth; }));
  EXPECT_GE(panel->geometry().left(), 0);
  EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Popup));
  callItem(service, kItemInterface, "Activate", {1200, 10});
  EXPECT_TRUE(until([&] { return tray->openPanel() == nullptr; }));

  // Opening the main window from the panel closes the panel.
  callItem(service, kItemInterface, "Activate", {1200, 10});
  ASSERT_TRUE(until([&] { return tray->openPanel() != nullptr; }));
  tray->openPanel()->openButton()->click();
  EXPECT_EQ(openedMain, 1);
  EXPECT_EQ(tray->openPanel(), nullptr);
}

TEST_F(TrayIconTest, TheSymbolReadsOnADarkAndALightPanelInEitherAppearance) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  for (bool dark : {false, true}) {
    kit::setDarkAppearance(dark);
    const auto registered = watcher->items().size();
    auto tray = TrayIcon::create(refresh, rig.queue, {.openMain = [] {}, .quit = [] {}}, {.store = rig.defaults}, &menu);
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(until([&] { return watcher->items().size() > registered; }));
    const QString service = watcher->items().last();
    for (auto look : {std::make_pair(false, "idle"), std::make_pair(true, "streaming")}) {
      rig.model->setBusy(look.first);
      rig.model->setStreaming(look.first);
      rig.queue.runUntilIdle();
      QByteArray icon;
      ASSERT_TRUE(until([&] {
        icon = read(service).largestIcon;
        return !icon.isEmpty();
      }));
      // A dark grey panel and a light one.
      for (QRgb panel : {qRgb(0x2b, 0x2b, 0x2b), qRgb(0xf6, 0xf5, 0xf4)}) {
        const int side = static_cast<int>(std::lround(std::sqrt(icon.size() / 4)));
        QImage shown(side, side, QImage::Format_ARGB32);
        for (int i = 0; i < side * side; ++i) {
          const auto byte = [&](int k) { return static_cast<unsigned char>(icon[4 * i + k]); };
          shown.setPixel(i % side, i / side, qRgba(byte(1), byte(2), byte(3), byte(0)));
        }
        QImage onPanel(side, side, QImage::Format_ARGB32);
        onPanel.fill(panel);
        QPainter(&onPanel).drawImage(0, 0, shown);
        onPanel.save(QString::fromStdString(pelorin::testing::buildPath(
            std::string("tray-") + look.second + (dark ? "-app-dark" : "-app-light") +
            (qGray(panel) < 128 ? "-on-dark.png" : "-on-light.png"))));
        EXPECT_GT(standingOut(icon, panel), 0.08)
            << look.second << (dark ? " in dark" : " in light") << " on #" << std::hex << (panel & 0xffffff);
      }
    }
    rig.model->setStreaming(false);
    rig.model->setBusy(false);
    tray.reset();
    rig.queue.runUntilIdle();
  }
  kit::setDarkAppearance(false);
}


// The places a window's move events report.
class MoveSeen : public QObject {
 public:
  explicit MoveSeen(QWidget& window) : window_(window) { window_.installEventFilter(this); }
  ~MoveSeen() override { window_.removeEventFilter(this); }
  bool seen(int top) const { return std::find(tops_.begin(), tops_.end(), top) != tops_.end(); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Move) tops_.push_back(static_cast<QMoveEvent*>(event)->pos().y());
    return false;
  }

 private:
  QWidget& window_;
  std::vector<int> tops_;
};

// The tallest panel (four extended screens, their arrangement open, an
// error) on a 1366 × 768 screen under a top bar: it stays inside the free
// area, its middle scrolls, and the header, the start button and the footer
// are on screen, as the panel's own window shows them.
TEST_F(TrayIconTest, OnASmallScreenThePanelStaysInTheFreeAreaWithItsActionsInView) {
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  const QRect free(0, kTopBar, kScreenWidth, kScreenHeight - kTopBar);
  ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry(), free);
  const SmokeOptions options = SmokeOptions::parse(
      {"--ui-smoke-test", "--ui-smoke-state=error", "--ui-smoke-tiles", "--ui-smoke-arrange"});
  UISmoke::prepare(*rig.model, options);
  rig.queue.runUntilIdle();
  const auto registered = watcher->items().size();
  auto tray = TrayIcon::create(refresh, rig.queue, {.openMain = [] {}, .quit = [] {}},
                               {.store = rig.defaults, .arrangeByDefault = options.arrange}, &menu);
  ASSERT_NE(tray, nullptr);
  ASSERT_TRUE(until([&] { return watcher->items().size() > registered; }));
  callItem(watcher->items().last(), kItemInterface, "Activate", {1200, 10});
  ASSERT_TRUE(until([&] { return tray->openPanel() != nullptr; }));
  CastMenuPanel* panel = tray->openPanel();
  // Laid out with everything in it: its middle is taller than the room left.
  QScrollArea* middle = panel->scroll();
  ASSERT_TRUE(until([&] {
    return panel->isVisible() && middle->verticalScrollBar()->isVisible() &&
           middle->widget()->height() > middle->viewport()->height();
  }));
  EXPECT_TRUE(free.contains(panel->geometry())) << panel->geometry().y() << " + " << panel->geometry().height();
  for (QWidget* shown : std::vector<QWidget*>{panel->openButton(), panel->errorRow(), panel->primaryButton(),
                                              panel->settingsButton(), panel->quitButton()}) {
    const QRect global(shown->mapToGlobal(QPoint(0, 0)), shown->size());
    EXPECT_TRUE(shown->isVisible());
    EXPECT_TRUE(panel->geometry().contains(global)) << shown->metaObject()->className();
  }

  // The X server reports the panel lower than it asked (a late report of an
  // earlier place, as behind a compositor): it moves back into the free area.
  const std::string id = std::to_string(panel->winId());
  const int pushedTo = kScreenHeight - panel->height() + 40;
  MoveSeen moves(*panel);
  const auto pushed = testing::runProcess({"xdotool", "windowmove", id, std::to_string(panel->x()), std::to_string(pushedTo)});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.errors;
  ASSERT_TRUE(until([&] { return moves.seen(pushedTo); }));
  const auto serverTop = [&] {
    const std::string info = testing::runProcess({"xwininfo", "-id", id}).output;
    const auto at = info.find("Absolute upper-left Y:");
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + 22);
  };
  EXPECT_TRUE(until([&] {
    return free.contains(panel->geometry()) && serverTop() == panel->y();
  })) << "the panel stays at " << panel->geometry().y() << " + " << panel->geometry().height() << ", on the server at "
      << serverTop();

  // The footer's "Quitter" is drawn in the panel's window, read by its id.
  const QRect quit(panel->quitButton()->mapTo(panel, QPoint(0, 0)), panel->quitButton()->size());
  const QColor paper = kit::Ink::paper().resolved();
  testing::Xwd dump("");
  int inked = 0;
  ASSERT_TRUE(until([&] {
    dump = testing::Xwd(testing::runProcess({"xwd", "-silent", "-display", xvfb->display(), "-id",
                                             std::to_string(panel->winId())})
                            .output);
    if (!dump.valid() || dump.width() != panel->width() || dump.height() != panel->height()) return false;
    inked = 0;
    for (int y = quit.top(); y <= quit.bottom(); ++y) {
      for (int x = quit.left(); x <= quit.right(); ++x) {
        const testing::Rgb p = dump.at(x, y);
        inked += std::abs(p.r - paper.red()) + std::abs(p.g - paper.green()) + std::abs(p.b - paper.blue()) > 90;
      }
    }
    return inked > 20;
  })) << inked << " inked pixels in the quit button";
  QImage picture(dump.width(), dump.height(), QImage::Format_RGB32);
  for (int y = 0; y < dump.height(); ++y) {
    for (int x = 0; x < dump.width(); ++x) {
      const testing::Rgb p = dump.at(x, y);
      picture.setPixel(x, y, qRgb(p.r, p.g, p.b));
    }
  }
  picture.save(QString::fromStdString(pelorin::testing::buildPath("tray-panel-1366x768.png")));
}

}  // namespace
}  // namespace pelorin::app::test
