#pragma once
// The kit's look for the platform's own widgets (check boxes, menus,
// sliders, text fields): an application palette made of the kit's inks, in
// which disabled text is dimmed as the kit dims its disabled controls, and
// a style that draws check boxes, slider tracks and the check mark of a
// menu's current choice in those inks, readable in light and dark.
#include <QPalette>
#include <QProxyStyle>
#include <initializer_list>

#include "ui/kit/ink.h"

namespace pelorin::kit {

// How visible a disabled control stays, everywhere in the kit.
inline constexpr double kDisabledOpacity = 0.45;

// `color` at the disabled opacity.
QColor dimmed(const QColor& color);

// Sets `roles` to `ink` (for the appearance in force) in the active and
// inactive groups and to its dimmed value in the disabled group.
void setInk(QPalette& palette, const InkColor& ink, std::initializer_list<QPalette::ColorRole> roles);

// The application palette for one appearance: paper windows, card fields
// and menus, text in Ink.line, selection in the accent.
QPalette widgetPalette(bool dark);

// Puts the style (once) and the palette of the appearance in force on the
// application. Main thread; the appearance calls it at each change.
void applyWidgetLook();

class KitStyle final : public QProxyStyle {
 public:
  KitStyle();

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                          const QWidget* widget) const override;
};

}  // namespace pelorin::kit
