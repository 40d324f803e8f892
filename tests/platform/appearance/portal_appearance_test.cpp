/*
 * Runs PortalAppearance against a fake settings portal on a private D-Bus daemon and checks what
 * it reads when built, what it follows afterwards and what it falls back to. Two connections share
 * that bus: "client" goes to the code under test, "portal" exports the fake and sends its change
 * signals. The fake lives on its own thread, while signals reach the client side when the test
 * thread serves events. Tests fill the fake's table before building a PortalAppearance, since the
 * first values are read during construction.
 */
#include "platform/appearance/portal/portal_appearance.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QPalette>
#include <QThread>
#include <map>
#include <mutex>

#include "support/log_capture.h"
#include "support/private_bus.h"
#include "ui/kit/kit_fixture.h"
#include "ui/kit/surfaces.h"

// Fontconfig keeps caches for the life of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\n"; }

namespace pelorin::appearance {
namespace {

const QString kService = "org.freedesktop.portal.Desktop";
const QString kPath = "/org/freedesktop/portal/desktop";
const QString kInterface = "org.freedesktop.portal.Settings";

// The settings portal's Read, answering from a table, on a thread of its own
// so that the blocking reads of the code under test get their answers.
class FakePortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  void set(const QString& nameSpace, const QString& key, const QVariant& value) {
    // Tests call set from their own thread while Read runs on the portal's thread, so both take
    // the lock around the table.
    std::lock_guard lock(mutex_);
    values_[{nameSpace, key}] = value;
  }

 public slots:
  QDBusVariant Read(const QString& nameSpace, const QString& key) {
    std::lock_guard lock(mutex_);
    auto found = values_.find({nameSpace, key});
    if (found == values_.end()) {
      // Once an error reply is sent, Qt D-Bus ignores the slot's return value, so the empty
      // variant below never reaches the caller.
      sendErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return {};
    }
    // The portal's Read wraps the value in a second variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(found->second)));
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<QString, QString>, QVariant> values_;
};

class PortalAppearanceTest : public kit::testing::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // A bus of the test's own configuration: the machine's session
    // configuration would start the desktop's real portal on the first call
    // and hand it the name the fake wants.
    std::string whyNot;
    bus_ = testing::PrivateBus::start(whyNot);
    ASSERT_TRUE(bus_) << whyNot;
    client_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address(), "client"));
    ASSERT_TRUE(client_->isConnected());
  }
  // The thread must have stopped before its QThread member is destroyed, and its finished signal
  // is what deletes the fake. Connections made by connectToBus stay registered under their names
  // until disconnected, so both names are freed for the next test. The bus itself goes last, with
  // the fixture's members.
  void TearDown() override {
    if (portalThread_.isRunning()) {
      portalThread_.quit();
      portalThread_.wait();
    }
    QDBusConnection::disconnectFromBus("portal");
    client_.reset();
    QDBusConnection::disconnectFromBus("client");
    KitTest::TearDown();
  }

  void startPortal() {
    // Created without a parent, because moveToThread refuses an object that has one. The raw
    // pointer does not own the fake: deleteLater, triggered by the thread's finish, frees it.
    portal_ = new FakePortal;
    portal_->moveToThread(&portalThread_);
    QObject::connect(&portalThread_, &QThread::finished, portal_, &QObject::deleteLater);
    portalThread_.start();
    portalBus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address(), "portal"));
    // The object is exported before the name is claimed, so a caller that finds the service also
    // finds its Read.
    ASSERT_TRUE(portalBus_->registerObject(kPath, portal_, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(portalBus_->registerService(kService));
  }

  void emitSettingChanged(const QString& nameSpace, const QString& key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "SettingChanged");
    // The signal wraps the value in one variant, whereas the fake's Read wraps it in two.
    signal << nameSpace << key << QVariant::fromValue(QDBusVariant(value));
    ASSERT_TRUE(portalBus_->send(signal));
  }

  // Serves events until `done`, for at most ten seconds of real time.
  static bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Asking once more lets a condition met in the last round of events count, even if the
    // deadline has passed by then.
    return done();
  }

  QString address() const { return QString::fromStdString(bus_->address()); }

  std::unique_ptr<testing::PrivateBus> bus_;
  std::unique_ptr<QDBusConnection> client_;
  std::unique_ptr<QDBusConnection> portalBus_;
  QThread portalThread_;
  FakePortal* portal_ = nullptr;
};

TEST_F(PortalAppearanceTest, ReadsAtStartAndFollowsChanges) {
  startPortal();
  // The scheme is sent as an unsigned integer. In this test 1 gives dark and 2 gives light, while
  // enable-animations is the inverse of the second Appearance field: true gives false there.
  portal_->set("org.freedesktop.appearance", "color-scheme", QVariant::fromValue<uint>(1));
  portal_->set("org.gnome.desktop.interface", "enable-animations", true);
  testing::LogCapture log;
  PortalAppearance desktop(*client_);
  EXPECT_EQ(desktop.current(), (Appearance{true, false}));
  EXPECT_TRUE(log.lines().empty());

  kit::followAppearance(desktop);
  EXPECT_TRUE(kit::darkAppearance());
  kit::GridPaper paper(24);
  paper.resize(30, 30);
  paper.show();
  EXPECT_EQ(kit::testing::grabWidget(paper).pixelColor(0, 0), QColor(0x15, 0x17, 0x1C));

  int notices = 0;
  QObject::connect(&kit::appearanceNotice(), &kit::AppearanceNotice::changed, &paper, [&] { ++notices; });
  emitSettingChanged("org.freedesktop.appearance", "color-scheme", QVariant::fromValue<uint>(2));
  ASSERT_TRUE(waitFor([] { return !kit::darkAppearance(); }));
  EXPECT_EQ(kit::testing::grabWidget(paper).pixelColor(0, 0), QColor(0xF6, 0xF1, 0xE6));

  // Same key under a foreign namespace, sent before the animations change. Signals on one
  // connection arrive in order, so once reduceMotion turns true this one has already been
  // delivered, and a scheme that is still light shows it was ignored. The two notices expected are
  // the change to light and the animations change.
  emitSettingChanged("org.example.other", "color-scheme", QVariant::fromValue<uint>(1));  // not ours
  emitSettingChanged("org.gnome.desktop.interface", "enable-animations", false);
  ASSERT_TRUE(waitFor([] { return kit::reduceMotion(); }));
  EXPECT_FALSE(kit::darkAppearance());
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(desktop.current(), (Appearance{false, true}));
  desktop.setChangeHandler(nullptr);
}

TEST_F(PortalAppearanceTest, MissingPortalOrKeyFallsBackAndLogsOnce) {
  struct Case {
    bool portal;
    bool darkPalette;
    Appearance expected;
  };
  // The cases without a portal come first, because a started portal stays up for the rest of the
  // test. The third pairs a dark palette with a scheme of 0 and expects light: a value the portal
  // gives wins over the palette, which decides when the read fails.
  for (const Case c : {Case{false, false, {false, false}}, Case{false, true, {true, false}},
                       Case{true, true, {false, false}}}) {
    if (c.portal && !portal_) {
      startPortal();
      // The colour scheme is there, the animations key is not.
      portal_->set("org.freedesktop.appearance", "color-scheme", QVariant::fromValue<uint>(0));
    }
    const QPalette saved = QGuiApplication::palette();
    QPalette palette = saved;
    palette.setColor(QPalette::Window, c.darkPalette ? QColor(0x20, 0x20, 0x24) : QColor(0xEE, 0xEE, 0xEE));
    QGuiApplication::setPalette(palette);
    testing::LogCapture log;
    PortalAppearance desktop(*client_);
    // The palette is application-wide, so it is restored as soon as the object is built. The
    // checks below then expect the value taken under the test palette.
    QGuiApplication::setPalette(saved);
    EXPECT_EQ(desktop.current(), c.expected) << c.portal << c.darkPalette;
    // One line per object, even when both keys fail: without a portal that line names both, with
    // one it names just the missing animations key.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("enable-animations"));
    EXPECT_EQ(log.contains("color-scheme"), !c.portal);
  }
}

TEST_F(PortalAppearanceTest, NoSessionBusFallsBack) {
  testing::LogCapture log;
  // No connection was ever opened under this name, so Qt returns one that is not connected and no
  // read can be answered.
  PortalAppearance desktop(QDBusConnection("not-connected"));
  EXPECT_EQ(desktop.current(), (Appearance{false, false}));
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace pelorin::appearance

#include "portal_appearance_test.moc"
