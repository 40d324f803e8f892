#pragma once
// Where the keyboard is: a ring drawn inside the control that has the
// keyboard focus, while the focus came from the keyboard (Tab, Shift+Tab, a
// shortcut). A click puts the window back in pointer use and the ring goes,
// as the desktop's own controls do.
#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace pelorin::kit {

// Follows, for every window of the application, whether its focus last
// moved by the keyboard (Qt's keyboard-focus-change mark on the window).
// Main thread; once per application, later calls do nothing.
void trackKeyboardFocus();

// Whether `widget` has the focus and its window is in keyboard use.
bool showsFocusMark(const QWidget* widget);

// The ring's ink on a surface filled with the accent (`onAccent`) or not.
QColor focusInk(bool onAccent);

// A 2-point ring inside `outline` (a control's rounded outline of corner
// `radius`), `inset` points in from it.
inline constexpr double kFocusRingWidth = 2;
inline constexpr double kFocusRingInset = 3;
void paintFocusRing(QPainter& painter, const QRectF& outline, double radius, const QColor& ink,
                    double inset = kFocusRingInset);
inline void paintFocusRing(QPainter& painter, const QRectF& outline, double radius, bool onAccent,
                           double inset = kFocusRingInset) {
  paintFocusRing(painter, outline, radius, focusInk(onAccent), inset);
}

}  // namespace pelorin::kit
