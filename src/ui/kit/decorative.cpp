/*
 * Tags widgets with a dynamic property and answers Qt's accessibility queries for the tagged ones
 * with an interface that has no role, no text and an invisible state. Marking also takes the
 * widget out of keyboard focus.
 */
#include "ui/kit/decorative.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>
#include <mutex>

namespace pelorin::kit {
namespace {

constexpr char kProperty[] = "pelorin.decorative";

class DecorativeAccessible final : public QAccessibleWidget {
 public:
  explicit DecorativeAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::NoRole) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.invisible = true;
    state.focusable = false;
    return state;
  }
  QString text(QAccessible::Text) const override { return {}; }
};

QAccessibleInterface* decorativeFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  // Null passes the object on to Qt's other factories. Qt keeps the interface it gets, so a widget
  // needs its mark before it is first queried.
  return widget && isDecorative(widget) ? new DecorativeAccessible(widget) : nullptr;
}

}  // namespace

void markDecorative(QWidget* widget) {
  static std::once_flag installed;
  std::call_once(installed, [] { QAccessible::installFactory(decorativeFactory); });
  widget->setProperty(kProperty, true);
  widget->setFocusPolicy(Qt::NoFocus);
}

bool isDecorative(const QWidget* widget) { return widget->property(kProperty).toBool(); }

}  // namespace pelorin::kit
