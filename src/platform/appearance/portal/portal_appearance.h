#pragma once
// The desktop's appearance from the settings portal on the session bus:
// "org.freedesktop.appearance" "color-scheme" (1 = dark) and
// "org.gnome.desktop.interface" "enable-animations" (false = less motion),
// followed through the portal's SettingChanged signal. Where the portal or a
// key is missing: dark when the application palette's window colour is dark,
// and motion on; said once in the log.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <optional>

#include "platform/appearance/appearance_service.h"

namespace pelorin::appearance {

class PortalAppearance final : public QObject, public AppearanceService {
  Q_OBJECT
 public:
  // Reads both settings now (blocking, briefly) and subscribes to changes.
  explicit PortalAppearance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  Appearance current() const override { return current_; }
  void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }

 private slots:
  // (namespace, key, value), from the portal.
  void settingChanged(const QDBusMessage& message);

 private:
  std::optional<QVariant> read(const QString& nameSpace, const QString& key);
  void apply(const Appearance& appearance);

  QDBusConnection bus_;
  Appearance current_;
  ChangeHandler handler_;
};

}  // namespace pelorin::appearance
