#include "ui/windows/controls_style.h"

#include "ui/kit/appearance.h"
#include "ui/kit/controls.h"
#include "ui/kit/widget_look.h"

namespace pelorin::windows {

const kit::InkColor& DisplayControlsStyle::accent() {
  static const kit::InkColor color = kit::Ink::accent();
  return color;
}

const kit::InkColor& DisplayControlsStyle::surface() {
  static const kit::InkColor color = kit::Ink::paper();
  return color;
}

const kit::InkColor& warningOrange() {
  static const kit::InkColor color{QColor(0xE0, 0x7A, 0x00), QColor(0xFF, 0x9F, 0x0A)};
  return color;
}

namespace text_style {
QFont caption(QFont::Weight weight) { return kit::kitFont(10, weight); }
QFont subheadline(QFont::Weight weight) { return kit::kitFont(11, weight); }
QFont callout() { return kit::kitFont(12, QFont::Normal); }
QFont title3() { return kit::kitFont(15, QFont::Normal); }
QFont body() { return kit::kitFont(13, QFont::Normal); }
}  // namespace text_style

InkLabel::InkLabel(const QString& text, const QFont& font, kit::InkColor ink, QWidget* parent)
    : QLabel(text, parent), ink_(std::move(ink)) {
  setFont(font);
  applyInk();
  connect(&kit::appearanceNotice(), &kit::AppearanceNotice::changed, this, [this] { applyInk(); });
}

void InkLabel::setInk(const kit::InkColor& ink) {
  if (ink == ink_) return;
  ink_ = ink;
  applyInk();
}

InkLabel* InkLabel::wrapping() {
  setWordWrap(true);
  // Its height follows the width it is given: layouts ask for it, and its
  // least height is one line, not the lines of a narrower guess (which kept
  // a panel taller than its content).
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  return this;
}

void InkLabel::applyInk() {
  QPalette colours = palette();
  // Inside a button a label draws in the button's text role; a disabled one is dimmed.
  kit::setInk(colours, ink_, {QPalette::WindowText, QPalette::Text, QPalette::ButtonText});
  setPalette(colours);
}

InkLabel* plainLabel(const QString& text, const QFont& font, kit::InkColor ink) {
  auto* label = new InkLabel(text, font, std::move(ink));
  label->setTextFormat(Qt::PlainText);
  return label;
}

QString plainTooltip(const QString& text) {
  // Qt guesses rich text from the content: an escaped paragraph is always
  // read as rich text and shows the characters as they were.
  return "<p>" + text.toHtmlEscaped() + "</p>";
}

namespace {
void applyKitPalette(QWidget* control) {
  QPalette colours = control->palette();
  const QColor card = kit::Ink::card().resolved();
  kit::setInk(colours, kit::Ink::line(), {QPalette::WindowText, QPalette::Text, QPalette::ButtonText});
  colours.setColor(QPalette::Base, card);
  colours.setColor(QPalette::Button, card);
  colours.setColor(QPalette::Window, kit::Ink::paper().resolved());
  colours.setColor(QPalette::Highlight, DisplayControlsStyle::accent().resolved());
  colours.setColor(QPalette::HighlightedText, kit::Ink::onAccent().resolved());
  kit::setInk(colours, kit::Ink::soft(), {QPalette::PlaceholderText});
  control->setPalette(colours);
}
}  // namespace

void followInk(QWidget* control) {
  applyKitPalette(control);
  QObject::connect(&kit::appearanceNotice(), &kit::AppearanceNotice::changed, control,
                   [control] { applyKitPalette(control); });
}

ModelWatch::ModelWatch(CastModel& model, std::function<void()> changed)
    : model_(model), id_(model.observe([changed = std::move(changed)](CastModel::Property) { changed(); })) {}

ModelWatch::~ModelWatch() { model_.removeObserver(id_); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace pelorin::windows
