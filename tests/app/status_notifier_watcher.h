/*
 * Plays the desktop's side of the tray protocol for tests. Calls arrive in handleMessage, which
 * records items and answers property reads, while items() lets another thread see what has
 * registered. The item list is the only changing state, and mutex_ guards it.
 */
#pragma once
// The smallest status-notifier watcher a tray needs: a host is registered,
// items register. It answers on a thread of its own, since Qt asks it with
// blocking calls.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <mutex>

namespace pelorin::app::test {

inline constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

class StatusNotifierWatcher final : public QDBusVirtualObject {
 public:
  // Only describes the interface; calls are dispatched by hand in handleMessage, so the two have
  // to be kept in step.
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
      // Recorded before the reply is sent, so a caller that has its answer can rely on the item
      // being listed.
      items_.push_back(service);
      connection.send(message.createReply());
      return true;
    }
    if (member == "RegisterStatusNotifierHost") {
      connection.send(message.createReply());
      return true;
    }
    if (member == "Get" && message.arguments().size() == 2) {
      // The D-Bus property interface returns a variant from Get, hence the QDBusVariant wrapper.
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
    // False tells Qt that the message was not handled, and Qt then replies with an error.
    return false;
  }

  QStringList items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  // Must not be called with mutex_ held: items() locks it, and a std::mutex cannot be locked twice
  // by one thread.
  QVariant property(const QString& name) const {
    // True from the start, without waiting for a host to register.
    if (name == "IsStatusNotifierHostRegistered") return true;
    if (name == "ProtocolVersion") return 0;
    return items();
  }

  mutable std::mutex mutex_;
  QStringList items_;
};

}  // namespace pelorin::app::test
