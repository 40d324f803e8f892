/*
 * Gives standard Qt widgets the kit's colours and hand-drawn marks. applyWidgetLook installs a
 * style on top of Fusion and a palette built from the inks. The style's draw methods intercept
 * check boxes, focus frames, exclusive menu items, sliders and combo boxes, and pass everything
 * else on to the base style. The palette is a snapshot of one appearance, while the marks look up
 * their inks on every paint, so applyWidgetLook has to run again after the appearance changes to
 * keep the two in step.
 */
#include "ui/kit/widget_look.h"

#include <QApplication>
#include <QCheckBox>
#include <QPainter>
#include <QPainterPath>
#include <QSlider>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>

#include "ui/kit/appearance.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/focus_mark.h"

namespace pelorin::kit {

// Multiplies the alpha instead of replacing it, so a colour that is already translucent becomes
// fainter still.
QColor dimmed(const QColor& color) {
  QColor faded = color;
  faded.setAlphaF(static_cast<float>(color.alphaF() * kDisabledOpacity));
  return faded;
}

// Uses the ink of the current appearance, unlike widgetPalette, which is told which one to use.
// Disabled widgets get the dimmed colour.
void setInk(QPalette& palette, const InkColor& ink, std::initializer_list<QPalette::ColorRole> roles) {
  const QColor color = ink.resolved();
  for (QPalette::ColorRole role : roles) {
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
    palette.setColor(QPalette::Disabled, role, dimmed(color));
  }
}

QPalette widgetPalette(bool dark) {
  const auto pick = [dark](const InkColor& ink) { return ink.resolved(dark); };
  QPalette palette;
  // Surfaces keep full strength in the disabled group as well, because a dimmed background would
  // be translucent.
  const auto all = [&palette](QPalette::ColorRole role, const QColor& color) {
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) palette.setColor(group, role, color);
  };
  // Text roles fade when disabled, which is how a disabled widget reads as such on an unchanged
  // background.
  const auto text = [&palette](QPalette::ColorRole role, const QColor& color) {
    palette.setColor(QPalette::Active, role, color);
    palette.setColor(QPalette::Inactive, role, color);
    palette.setColor(QPalette::Disabled, role, dimmed(color));
  };
  all(QPalette::Window, pick(Ink::paper()));
  all(QPalette::Base, pick(Ink::card()));
  all(QPalette::AlternateBase, pick(Ink::paper()));
  all(QPalette::Button, pick(Ink::card()));
  all(QPalette::ToolTipBase, pick(Ink::card()));
  all(QPalette::Highlight, pick(Ink::accent()));
  // The frames the platform style derives from these stay visible on paper.
  all(QPalette::Light, pick(Ink::card()));
  all(QPalette::Midlight, pick(Ink::card()));
  all(QPalette::Mid, pick(Ink::soft()));
  all(QPalette::Dark, pick(Ink::soft()));
  all(QPalette::Shadow, pick(Ink::line()));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText}) {
    text(role, pick(Ink::line()));
  }
  text(QPalette::BrightText, pick(Ink::card()));
  text(QPalette::HighlightedText, pick(Ink::onAccent()));
  text(QPalette::PlaceholderText, pick(Ink::soft()));
  text(QPalette::Link, pick(Ink::accent()));
  text(QPalette::LinkVisited, pick(Ink::accent()));
  return palette;
}

// Can be called repeatedly: the style is installed only if a KitStyle is not yet in place, while
// the palette is rebuilt every time. Without a QApplication, for example under a plain
// QCoreApplication, it does nothing. The application takes ownership of the style.
void applyWidgetLook() {
  auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!application) return;
  if (!dynamic_cast<KitStyle*>(QApplication::style())) QApplication::setStyle(new KitStyle);
  QApplication::setPalette(widgetPalette(darkAppearance()));
}

// ---- KitStyle ----

namespace {

// Like dimmed(), but decided by the option's state, so disabled controls fade without a separate
// drawing path.
QColor stateInk(const InkColor& ink, const QStyleOption& option) {
  const QColor color = ink.resolved();
  return option.state & QStyle::State_Enabled ? color : dimmed(color);
}

// Both flags are needed: focus gained by a mouse click alone shows no ring.
bool keyboardFocused(const QStyleOption& option) {
  return (option.state & QStyle::State_HasFocus) && (option.state & QStyle::State_KeyboardFocusChange);
}

// The kit's ring where the platform style would draw its faint focus frame:
// round the box of a check box (outside it where the control has room),
// along the edge of a menu button, round anything else's focus rectangle.
void drawFocusFrame(const QStyle& style, const QStyleOption& option, QPainter& painter, const QWidget* widget) {
  if (!(option.state & QStyle::State_KeyboardFocusChange)) return;
  if (const auto* box = qobject_cast<const QCheckBox*>(widget)) {
    // The option passed in describes the focus rectangle, not the check box, so a fresh one is
    // filled from the widget to ask the style where the indicator lies.
    QStyleOptionButton button;
    button.initFrom(box);
    const QRect indicator = style.subElementRect(QStyle::SE_CheckBoxIndicator, &button, box);
    const QRect around = indicator.adjusted(-3, -3, 3, 3);
    // An indicator at the widget's left edge, x = 0, would put the ring at −3, where it would be
    // cut off; that case falls through to the inner ring.
    if (box->rect().contains(around)) return paintFocusRing(painter, around, 6, false, 0);
    // No room outside: the ring takes the box's edge, in the ink that stands
    // out against its fill.
    return paintFocusRing(painter, indicator, 4, (box->isChecked() ? Ink::line() : Ink::accent()).resolved(), 0);
  }
  if (widget && qobject_cast<const QAbstractButton*>(widget)) {
    // Uses the whole widget rather than the option's rectangle, so the ring follows the button's
    // edge.
    return paintFocusRing(painter, widget->rect(), 5, false, 0);
  }
  paintFocusRing(painter, option.rect, 4, false, 0);
}

void drawCheckBox(const QStyleOption& option, QPainter& painter) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The inset keeps the stroke inside the option's rectangle: the pen is 1.5 wide, so 0.75 of it
  // lies outside the box path. A 16-pixel indicator leaves a box of 13.
  const QRectF box = QRectF(option.rect).adjusted(1.5, 1.5, -1.5, -1.5);
  const bool on = option.state & QStyle::State_On, partly = option.state & QStyle::State_NoChange;
  painter.setPen(QPen(stateInk(on || partly ? Ink::accent() : Ink::soft(), option), 1.5));
  painter.setBrush(on || partly ? stateInk(Ink::accent(), option) : stateInk(Ink::card(), option));
  painter.drawRoundedRect(box, 3.5, 3.5);
  const QColor mark = stateInk(Ink::onAccent(), option);
  if (on) {
    const double side = box.width();
    // The stroke grows with the box but not below 1.6: a side of 13 gives 1.82, and the minimum
    // applies under about 11.4.
    DoodleIcon::paint(painter, box, Doodle::check, side, mark, std::max(1.6, side * 0.14), 1, 0);
  } else if (partly) {
    painter.setPen(QPen(mark, 1.8, Qt::SolidLine, Qt::RoundCap));
    // The dash leaves 28 % free on both sides, so in a box 13 wide it runs from 3.64 to 9.36.
    painter.drawLine(QPointF(box.left() + box.width() * 0.28, box.center().y()),
                     QPointF(box.right() - box.width() * 0.28, box.center().y()));
  }
  painter.restore();
}

// The current choice of a menu: the kit's check doodle in the check column.
void drawChoiceMark(const QStyleOptionMenuItem& item, QPainter& painter) {
  const bool selected = item.state & QStyle::State_Selected, enabled = item.state & QStyle::State_Enabled;
  const QRect row = item.rect;
  // With a row height of 24 and no wide icons the column is max(18.96, 21) = 21. The mark's side
  // is then 21 × 0.62 = 13.02, and it starts about 8 pixels from the row's left edge.
  const double column = std::max(row.height() * 0.79, std::max<double>(item.maxIconWidth, 21));
  const double side = std::min<double>(column, row.height()) * 0.62;
  const QRectF frame(row.left() + 4 + (column - side) / 2, row.center().y() - side / 2 + 1, side, side);
  QColor color = selected ? Ink::onAccent().resolved() : Ink::accent().resolved();
  // Comes last so that a disabled row gets the faded ink even while it is selected.
  if (!enabled) color = dimmed(Ink::line().resolved());
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  DoodleIcon::paint(painter, frame, Doodle::check, side, color, std::max(1.6, side * 0.16), 1, 0);
  painter.restore();
}

// The groove is painted before the knob because the accent part ends at the knob's centre and the
// knob has to cover that end. Only the parts named in subControls are drawn.
void drawSlider(const QStyle& style, const QStyleOptionSlider& slider, QPainter& painter, const QWidget* widget) {
  const QRect groove = style.subControlRect(QStyle::CC_Slider, &slider, QStyle::SC_SliderGroove, widget);
  const QRect handle = style.subControlRect(QStyle::CC_Slider, &slider, QStyle::SC_SliderHandle, widget);
  const bool horizontal = slider.orientation == Qt::Horizontal;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (slider.subControls & QStyle::SC_SliderGroove) {
    const double thickness = 4;
    // QRect::center() rounds down for even sizes: 20 pixels from 0 have their centre at 9 while
    // the true middle is 10. The added 1 makes up for it, here and at the knob.
    QRectF track = horizontal ? QRectF(groove.left() + 1, groove.center().y() - thickness / 2 + 1, groove.width() - 2,
                                       thickness)
                              : QRectF(groove.center().x() - thickness / 2 + 1, groove.top() + 1, thickness,
                                       groove.height() - 2);
    painter.setPen(Qt::NoPen);
    painter.setBrush(stateInk(Ink::faint(), slider));
    painter.drawRoundedRect(track, thickness / 2, thickness / 2);
    // The part behind the knob, in the accent.
    QRectF filled = track;
    if (horizontal) {
      // With upsideDown set, a horizontal slider is filled from the knob to its right end,
      // otherwise from its left end to the knob.
      if (slider.upsideDown) filled.setLeft(handle.center().x());
      else filled.setRight(handle.center().x());
    } else {
      if (slider.upsideDown) filled.setBottom(handle.center().y());
      else filled.setTop(handle.center().y());
    }
    painter.setBrush(stateInk(Ink::accent(), slider));
    painter.drawRoundedRect(filled, thickness / 2, thickness / 2);
  }
  if (slider.subControls & QStyle::SC_SliderHandle) {
    // The 3 pixels leave room for the outline. A 20-pixel handle gives a 17-pixel knob from 1.5 to
    // 18.5, and the 1.6 pen extends 0.8 beyond that on each side.
    const double diameter = std::min(handle.width(), handle.height()) - 3;
    const QRectF knob(handle.center().x() + 1 - diameter / 2, handle.center().y() + 1 - diameter / 2, diameter,
                      diameter);
    painter.setPen(QPen(stateInk(Ink::line(), slider), 1.6));
    // Not dimmed for a disabled slider, since a translucent knob would let the groove show
    // through.
    painter.setBrush(Ink::card().resolved());
    painter.drawEllipse(knob);
    if (keyboardFocused(slider)) {
      // A ring round the knob, as far out as the control's height allows.
      const double room = std::min(3.0, (widget ? widget->height() : handle.height()) / 2.0 - diameter / 2 - 1);
      // For a knob of 17, a control 24 high allows 12 − 8.5 − 1 = 2.5. One 20 high would allow
      // only 0.5 and gets the minimum of 1, so the ring stays apart from the knob.
      const double outset = std::max(1.0, room);
      painter.setPen(QPen(focusInk(false), kFocusRingWidth));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(knob.adjusted(-outset, -outset, outset, outset));
    }
  }
  painter.restore();
}

}  // namespace

// Fusion is the base on every platform, so whatever is not overridden here looks the same
// everywhere. The proxy style owns it.
KitStyle::KitStyle() : QProxyStyle(QStyleFactory::create("Fusion")) { trackKeyboardFocus(); }

void KitStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  // Without an option or a painter the call goes on to the base style instead of being
  // dereferenced here.
  if (element == PE_IndicatorCheckBox && option && painter) return drawCheckBox(*option, *painter);
  if (element == PE_FrameFocusRect && option && painter) return drawFocusFrame(*this, *option, *painter, widget);
  QProxyStyle::drawPrimitive(element, option, painter, widget);
}

void KitStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                           const QWidget* widget) const {
  if (element == CE_MenuItem) {
    const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (item && item->checkType == QStyleOptionMenuItem::Exclusive) {
      // One of a menu's choices: a check mark on the current one, nothing
      // on the others (the platform style draws a dot).
      QStyleOptionMenuItem plain = *item;
      // Changed in a copy, so the base style draws an ordinary row without its indicator while the
      // original still tells whether the item is checked.
      plain.checkType = QStyleOptionMenuItem::NotCheckable;
      plain.checked = false;
      QProxyStyle::drawControl(element, &plain, painter, widget);
      // Drawn after the row, whose background would otherwise cover the mark.
      if (item->checked) drawChoiceMark(*item, *painter);
      return;
    }
  }
  QProxyStyle::drawControl(element, option, painter, widget);
}

void KitStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                                  const QWidget* widget) const {
  if (control == CC_Slider) {
    if (const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
      // Tick marks are left to the base style. Restricting the copy to that one part stops it from
      // drawing its own groove and handle beneath the kit's.
      if (slider->subControls & SC_SliderTickmarks && slider->tickPosition != QSlider::NoTicks) {
        QStyleOptionSlider ticks = *slider;
        ticks.subControls = SC_SliderTickmarks;
        QProxyStyle::drawComplexControl(control, &ticks, painter, widget);
      }
      drawSlider(*this, *slider, *painter, widget);
      return;
    }
  }
  QProxyStyle::drawComplexControl(control, option, painter, widget);
  // A picker's own focus frame is the platform's faint one.
  if (control == CC_ComboBox && option && painter && keyboardFocused(*option)) {
    paintFocusRing(*painter, option->rect, 4, false, 0);
  }
}

}  // namespace pelorin::kit
