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
#include <QThread>
#include <mutex>

#include "app/app_fixture.h"
#include "app/tray_icon.h"
#include "support/log_capture.h"
#include "support/private_bus.h"
#include "support/x_server.h"

// The font and bus libraries keep caches they never free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }

namespace pelorin::app::test {
namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";

// The smallest watcher a tray needs: a host is registered, items register.
// It answers on a thread of its own, since Qt asks it with blocking calls.
class Watcher final : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return "<interface name=\"org.kde.StatusNotifierWatcher\">"
           "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
           "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" direction=\"in\"/></method>"
           "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
           "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
           "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
           "</interface>";
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QString member = message.member();
    if (member == "RegisterStatusNotifierItem" && !message.arguments().isEmpty()) {
      QString service = message.arguments().first().toString();
      // A path alone names an item on the caller's connection.
      if (service.startsWith('/')) service = message.service();
      std::lock_guard lock(mutex_);
      items_.push_back(service);
      connection.send(message.createReply());
      return true;
    }
    if (member == "RegisterStatusNotifierHost") {
      connection.send(message.createReply());
      return true;
    }
    if (member == "Get" && message.arguments().size() == 2) {
      connection.send(message.createReply(QVariant::fromValue(QDBusVariant(property(message.arguments()[1].toString())))));
      return true;
    }
    if (member == "GetAll") {
      QVariantMap all;
      for (const char* name : {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"}) {
        all.insert(name, property(name));
      }
      connection.send(message.createReply(QVariant::fromValue(all)));
      return true;
    }
    return false;
  }

  QStringList items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  QVariant property(const QString& name) const {
    if (name == "IsStatusNotifierHostRegistered") return true;
    if (name == "ProtocolVersion") return 0;
    return items();
  }

  mutable std::mutex mutex_;
  QStringList items_;
};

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

struct TrayItem {
  QString title, text;
  QByteArray largestIcon;
};

class TrayIconTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb = testing::TestXServer::xvfb(1280, 800).release();
    std::string whyNot;
    bus = testing::PrivateBus::start(whyNot).release();
    if (!xvfb->running() || !bus) return;
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_QPA_PLATFORMTHEME", "generic", 1);
    static int argc = 1;
    static char name[] = "app_tray_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the test process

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
  ASSERT_TRUE(until([&] { return panel->isVisible() && panel->geometry().right() < 1280; }));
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

}  // namespace
}  // namespace pelorin::app::test
