/*
 * Keeps the current appearance in step with the desktop settings portal. Construction subscribes
 * to changes, then reads both settings with blocking calls and falls back to the palette and to
 * full animations where the portal gives no usable answer. Later signals pass through the same
 * converters as the first reads, and the handler is called only when the resulting appearance
 * differs from the stored one.
 */
#include "platform/appearance/portal/portal_appearance.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>
#include <QStringList>

#include "base/log.h"

namespace pelorin::appearance {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");
const QString kInterfaceNamespace = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");
// A portal started on demand may take a moment; the desktop is not worth a
// longer wait at start-up.
constexpr int kReadTimeoutMs = 2000;

// Read answers a variant inside a variant; SettingChanged a plain one.
QVariant unwrapped(QVariant value) {
  // A Read reply takes two rounds, a signal's value one; the bound ends the loop whatever the
  // other side nests.
  for (int depth = 0; depth < 4 && value.canConvert<QDBusVariant>(); ++depth) {
    value = value.value<QDBusVariant>().variant();
  }
  return value;
}

std::optional<bool> darkFromColorScheme(const QVariant& value) {
  bool ok = false;
  const uint scheme = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  // Only 1 means dark; 0 (no preference) and 2 (light) both give false. A value that is not a
  // number gives nothing, which lets the caller tell "light" from "unreadable".
  return scheme == 1;
}

std::optional<bool> reduceFromAnimations(const QVariant& value) {
  // The type is checked first because toBool would also convert texts and numbers: the text "no"
  // would read as true. The result is inverted, as animations switched off mean less motion.
  if (value.metaType().id() != QMetaType::Bool) return std::nullopt;
  return !value.toBool();
}

bool paletteIsDark() {
  // The palette needs a GUI application; without one the answer is light.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

}  // namespace

PortalAppearance::PortalAppearance(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  // Subscribing comes before the reads, so a change made between the two is not missed.
  if (bus_.isConnected()) {
    bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QDBusMessage)));
  }
  QStringList missing;
  std::optional<bool> dark, reduce;
  if (auto value = read(kAppearanceNamespace, kColorScheme)) dark = darkFromColorScheme(*value);
  if (!dark) {
    missing << kColorScheme;
    dark = paletteIsDark();
  }
  if (auto value = read(kInterfaceNamespace, kEnableAnimations)) reduce = reduceFromAnimations(*value);
  if (!reduce) {
    missing << kEnableAnimations;
    reduce = false;
  }
  current_ = {*dark, *reduce};
  if (!missing.isEmpty()) {
    base::log("Orvanta apparence : réglage du portail absent (" + missing.join(", ").toStdString() +
              "), thème " + (current_.dark ? "sombre" : "clair") + " d’après la palette, animations activées");
  }
}

std::optional<QVariant> PortalAppearance::read(const QString& nameSpace, const QString& key) {
  if (!bus_.isConnected()) return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  call << nameSpace << key;
  // This blocks the calling thread for up to 2 s per setting, so construction can take about 4 s
  // when the portal does not answer. An error or a timeout comes back as a message of another type
  // and counts as a missing setting.
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kReadTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return unwrapped(reply.arguments().first());
}

void PortalAppearance::settingChanged(const QDBusMessage& message) {
  const QVariantList arguments = message.arguments();
  if (arguments.size() != 3) return;
  const QString nameSpace = arguments[0].toString(), key = arguments[1].toString();
  const QVariant plain = unwrapped(arguments[2]);
  // Starting from a copy means that a foreign key or an unreadable value changes nothing, and
  // apply then stays silent.
  Appearance next = current_;
  if (nameSpace == kAppearanceNamespace && key == kColorScheme) {
    if (auto dark = darkFromColorScheme(plain)) next.dark = *dark;
  } else if (nameSpace == kInterfaceNamespace && key == kEnableAnimations) {
    if (auto reduce = reduceFromAnimations(plain)) next.reduceMotion = *reduce;
  }
  apply(next);
}

void PortalAppearance::apply(const Appearance& appearance) {
  // A signal repeating the known value ends here; otherwise the new value is stored before the
  // handler, if one is set, hears of it.
  if (appearance == current_) return;
  current_ = appearance;
  if (handler_) handler_(current_);
}

}  // namespace pelorin::appearance
