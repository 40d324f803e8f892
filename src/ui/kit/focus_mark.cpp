/*
 * Decides when a keyboard focus ring is due and paints it. One event filter on the application
 * sees focus changes and mouse presses, and records keyboard or pointer use as an attribute of the
 * window concerned. The query combines that attribute with the widget's own focus; the ring
 * painter does not check either, so its caller must.
 */
#include "ui/kit/focus_mark.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <algorithm>

#include "ui/kit/ink.h"
#include "ui/kit/surfaces.h"

namespace pelorin::kit {
namespace {

// Sets the window's keyboard mark as the focus moves: on by Tab, Shift+Tab
// and shortcuts, off by the pointer. Qt itself only ever sets it.
class KeyboardFocusTracker final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::FocusIn: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget) break;
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Other reasons, such as a window being activated, leave the mark as it was.
        if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason) {
          widget->window()->setAttribute(Qt::WA_KeyboardFocusChange, true);
        } else if (reason == Qt::MouseFocusReason) {
          widget->window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
        }
        break;
      }
      // A press on the control that already has the focus brings no FocusIn, so presses are
      // watched as well.
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (!widget || !widget->window()->testAttribute(Qt::WA_KeyboardFocusChange)) break;
        widget->window()->setAttribute(Qt::WA_KeyboardFocusChange, false);
        // The ring goes from the control that keeps the focus.
        if (QWidget* focused = widget->window()->focusWidget()) focused->update();
        break;
      }
      default:
        break;
    }
    return false;
  }
};

}  // namespace

void trackKeyboardFocus() {
  static QPointer<KeyboardFocusTracker> tracker;
  // The tracker is a child of qApp and the QPointer clears when it is destroyed, so a later
  // application object gets a new one.
  if (tracker || !qApp) return;
  tracker = new KeyboardFocusTracker(qApp);
  qApp->installEventFilter(tracker);
}

bool showsFocusMark(const QWidget* widget) {
  return widget && widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QColor focusInk(bool onAccent) { return (onAccent ? Ink::onAccent() : Ink::accent()).resolved(); }

void paintFocusRing(QPainter& painter, const QRectF& outline, double radius, const QColor& ink, double inset) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Moves to the stroke's centre line: inset 3 and width 2 give 4, so the ink covers 3 to 5 points
  // in, and a radius of 12 becomes 8.
  inset += kFocusRingWidth / 2;
  const QRectF ring = outline.adjusted(inset, inset, -inset, -inset);
  if (ring.width() > 0 && ring.height() > 0) {
    painter.setPen(QPen(ink, kFocusRingWidth));
    painter.setBrush(Qt::NoBrush);
    const double r = std::max(0.0, std::min({radius - inset, ring.width() / 2, ring.height() / 2}));
    painter.drawPath(SketchPanel::continuousRoundedRect(ring, r));
  }
  painter.restore();
}

}  // namespace pelorin::kit
