/*
 * Turns two typed texts into a picture size and puts it on the model. The free functions hold the
 * rules and touch no widget: parse() reads one text, validationMessage() and candidate() work on
 * the pair, and status() picks what the panel shows. The view runs them again in sync() after each
 * edit and each model change, so the button state and the message are derived from the texts and
 * the lock rather than stored. apply() repeats the checks, writes the quality and then dismisses;
 * when it refuses, the sheet stays open.
 */
#include "ui/windows/custom_resolution.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <limits>

#include "base/localized.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"

namespace pelorin::windows {

using kit::Ink;

namespace custom_resolution {

namespace {

// Tested on single UTF-16 units, which is enough because each listed character fits in one unit.
// The range from 0x2000 stops at 0x200A, so a zero-width space (0x200B) is not trimmed and makes
// the text invalid.
bool trimmed(char16_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::optional<std::int64_t> parse(const QString& text) {
  const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
  std::size_t begin = 0, end = static_cast<std::size_t>(text.size());
  while (begin < end && trimmed(units[begin])) ++begin;
  while (end > begin && trimmed(units[end - 1])) --end;
  bool negative = false;
  // At most one sign is taken, directly before the digits: "+-5" and "- 5" both fail in the digit
  // loop. A sign with nothing after it ends, like an empty or blank text, at the check below.
  if (begin < end && (units[begin] == u'+' || units[begin] == u'-')) {
    negative = units[begin] == u'-';
    ++begin;
  }
  if (begin == end) return std::nullopt;
  // Accumulated as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = begin; i < end; ++i) {
    const char16_t c = units[i];
    if (c < u'0' || c > u'9') return std::nullopt;
    const int digit = c - u'0';
    // Tested before multiplying, since signed overflow is undefined. The division rounds towards
    // zero, which makes the bound exact: with value at -922337203685477580, a next digit 8 gives
    // that same bound and passes, reaching kMin, while a 9 gives -922337203685477579 and is
    // refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // kMin has no positive counterpart in 64 bits, so 9223372036854775808 is refused here, while the
  // same digits after a minus sign have already been returned.
  if (value == kMin) return std::nullopt;
  return -value;
}

// The order decides which message shows: both texts must read as numbers before a range is tested,
// and both ranges must hold before parity is. A negative number does parse, so "-5" as the width
// gets the range message, and 1367 × 768 gets the one about even numbers.
std::optional<std::string> validationMessage(const QString& width, const QString& height) {
  const std::optional<std::int64_t> w = parse(width), h = parse(height);
  if (!w) return L("Saisis une largeur en pixels, sans décimale.");
  if (!h) return L("Saisis une hauteur en pixels, sans décimale.");
  if (*w < 640 || *w > 1920) return L("Choisis une largeur comprise entre 640 et 1920 pixels.");
  if (*h < 360 || *h > 1080) return L("Choisis une hauteur comprise entre 360 et 1080 pixels.");
  if (*w % 2 != 0 || *h % 2 != 0) {
    return L("Utilise des nombres pairs pour la largeur et la hauteur, par exemple 1366 × 768.");
  }
  return std::nullopt;
}

// Adds no range or parity test of its own: once both texts parse, fromSize() decides whether the
// size gives a quality.
std::optional<VideoQuality> candidate(const QString& width, const QString& height) {
  const std::optional<std::int64_t> w = parse(width), h = parse(height);
  if (!w || !h) return std::nullopt;
  return VideoQuality::fromSize(*w, *h);
}

// The lock wins over the texts, so a locked sheet shows the waiting message even when the numbers
// are invalid.
Status status(bool locked, const QString& width, const QString& height) {
  if (locked) return {Symbol::hourglass, L("Patiente pendant la connexion…"), Status::Tone::secondary};
  if (auto message = validationMessage(width, height)) return {Symbol::exclamationCircle, *message, Status::Tone::warning};
  if (auto quality = candidate(width, height)) {
    // Printed from the quality rather than from the typed texts, so outer blanks or a plus sign do
    // not show.
    const std::string size = std::to_string(quality->width) + " × " + std::to_string(quality->height);
    return {Symbol::checkmarkCircle, L(size, " pixels · format ", quality->aspectRatio()), Status::Tone::accent};
  }
  // The rules above and the quality's own agree; kept for safety.
  return {Symbol::exclamationCircle, L("Saisis une largeur en pixels, sans décimale."), Status::Tone::warning};
}

}  // namespace custom_resolution

// A text field whose Return is its own: it never reaches the sheet's
// default button.
class CustomResolutionView::Field final : public QLineEdit {
 public:
  Field(const QString& placeholder, std::function<void()> submit, QWidget* parent)
      : QLineEdit(parent), submit_(std::move(submit)) {
    setPlaceholderText(placeholder);
    setFont(text_style::body());
    setMinimumHeight(30);
    followInk(this);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      // Accepted, the key does not move on to the view's keyPressEvent(), which would apply the
      // sheet even from the width field. Nothing here touches the field after submit_, which for
      // the height field can dismiss the sheet.
      event->accept();
      submit_();
      return;
    }
    QLineEdit::keyPressEvent(event);
  }

 private:
  std::function<void()> submit_;
};

// watch_ is the last member declared, so it is destroyed first and model changes stop reaching
// sync() before the other members go.
CustomResolutionView::CustomResolutionView(CastModel& model, Dismiss dismiss, QWidget* parent)
    : QWidget(parent), model_(model), dismiss_(std::move(dismiss)), watch_(model, [this] { sync(); }) {
  setFixedWidth(kWidth);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(26, 26, 26, 26);
  stack->setSpacing(22);

  // Header.
  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  auto* badge = new kit::SketchPanel({10, Ink::card(), Ink::line(), 2, 3, 3}, this);
  badge->setFixedSize(46, 46);
  auto* badgeLayout = new QVBoxLayout(badge);
  badgeLayout->setContentsMargins(0, 0, 0, 0);
  badgeLayout->addWidget(new kit::DoodleIcon(kit::Doodle::tv, 28, Ink::accent(), 2.2, 1, false, badge), 0,
                         Qt::AlignCenter);
  header->addWidget(badge, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(5);
  titles->addWidget(new InkLabel(qs(L("Ton format, sur mesure")), kit::kitFont(21, QFont::DemiBold), Ink::line(), this));
  titles->addWidget(new InkLabel(qs(L("Choisis la résolution transmise à la TV.")),
                                 kit::kitFont(12.04, QFont::Medium, true), Ink::soft(), this));
  header->addLayout(titles, 1);
  stack->addLayout(header);

  // Fields.
  auto* fields = new QHBoxLayout;
  fields->setSpacing(12);
  // Adds one labelled field to the row; the equal stretch keeps both columns the same width. The
  // field's accessible name repeats the label, which is a separate widget.
  const auto column = [&](const QString& label, Field* field) {
    auto* layout = new QVBoxLayout;
    layout->setSpacing(8);
    layout->addWidget(new InkLabel(label, text_style::subheadline(QFont::Medium), Ink::line(), this));
    field->setAccessibleName(label);
    layout->addWidget(field);
    fields->addLayout(layout, 1);
  };
  // height_ is not assigned yet at this point; the lambda reads the member only when Return is
  // pressed.
  width_ = new Field("1920", [this] { height_->setFocus(Qt::TabFocusReason); }, this);
  height_ = new Field("1080", [this] { apply(); }, this);
  // Set before textChanged is connected: sync() uses the symbol, the status label and the apply
  // button, which are created further down. The call that ends the constructor draws the first
  // state.
  width_->setText("1920");
  height_->setText("1080");
  column(qs(L("Largeur en pixels")), width_);
  auto* times = new InkLabel("×", text_style::title3(), Ink::faint(), this);
  times->setContentsMargins(0, 0, 0, 6);
  fields->addWidget(times, 0, Qt::AlignBottom);
  column(qs(L("Hauteur en pixels")), height_);
  stack->addLayout(fields);
  connect(width_, &QLineEdit::textChanged, this, [this] { sync(); });
  connect(height_, &QLineEdit::textChanged, this, [this] { sync(); });

  // Status panel.
  auto* panel = new kit::SketchPanel({10, Ink::card(), Ink::soft(), 1.4, 0, 67}, this);
  auto* panelStack = new QVBoxLayout(panel);
  panelStack->setContentsMargins(14, 14, 14, 14);
  panelStack->setSpacing(8);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(6);
  symbol_ = new SymbolIcon(Symbol::checkmarkCircle, 12, DisplayControlsStyle::accent(), panel);
  statusRow->addWidget(symbol_, 0, Qt::AlignTop);
  status_ = (new InkLabel(QString(), text_style::caption(), DisplayControlsStyle::accent(), panel))->wrapping();
  statusRow->addWidget(status_, 1);
  panelStack->addLayout(statusRow);
  panelStack->addWidget((new InkLabel(qs(L("Largeur : 640–1920 px · hauteur : 360–1080 px.\nChaque dimension doit être "
                                           "un nombre pair.")),
                                      text_style::caption(), Ink::soft(), panel))
                            ->wrapping());
  stack->addWidget(panel);

  stack->addWidget((new InkLabel(qs(L("La TV confirme les formats qu’elle accepte à la connexion. Si ce format n’est "
                                      "pas pris en charge, choisis une résolution proposée dans la liste.")),
                                 text_style::caption(), Ink::soft(), this))
                       ->wrapping());

  // Buttons.
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  buttons->addStretch(1);
  cancel_ = new kit::SketchButton(qs(L("Annuler")), kit::SketchButton::Kind::secondary, false, this);
  apply_ = new kit::SketchButton(qs(L("Appliquer")), kit::SketchButton::Kind::primary, false, this);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { dismiss_(); });
  connect(apply_, &QAbstractButton::clicked, this, [this] { apply(); });
  buttons->addWidget(cancel_);
  buttons->addWidget(apply_);
  stack->addLayout(buttons);

  setFocusProxy(width_);
  sync();
}

QLineEdit* CustomResolutionView::field(Dimension dimension) const {
  return dimension == Dimension::width ? width_ : height_;
}

// Replaces the starting texts with the model's current quality. Each text that really changes runs
// sync() through textChanged, so the panel follows without a call here.
void CustomResolutionView::appear() {
  width_->setText(QString::number(model_.quality().width));
  height_->setText(QString::number(model_.quality().height));
  width_->setFocus(Qt::OtherFocusReason);
}

void CustomResolutionView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Qt sends a show event again when a hidden or minimized window comes back; without this flag
  // that would overwrite what the user has typed.
  if (appeared_) return;
  appeared_ = true;
  appear();
}

// Return in the height field calls this without looking at the button's enabled state, so the lock
// and the texts are checked again here.
void CustomResolutionView::apply() {
  if (model_.settingsLocked()) return;
  if (!custom_resolution::parse(width_->text()) || !custom_resolution::parse(height_->text())) return;
  std::optional<VideoQuality> quality = custom_resolution::candidate(width_->text(), height_->text());
  if (!quality) return;
  // The model is written while the view still stands, because the write notifies watch_ and runs
  // sync() on these widgets. Dismissing comes last.
  model_.setQuality(std::move(*quality));
  dismiss_();
}

void CustomResolutionView::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      dismiss_();
      return;
    case Qt::Key_Return:
    // With the button disabled, Return does nothing but is still consumed, so it does not travel
    // on to the dialog around the view.
    case Qt::Key_Enter:
      // The default button: Return anywhere else in the sheet.
      if (apply_->isEnabled()) apply();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

// Redraws everything that depends on the lock and the two texts. It never sets a field's text, so
// it cannot trigger itself through textChanged.
void CustomResolutionView::sync() {
  const bool locked = model_.settingsLocked();
  width_->setEnabled(!locked);
  height_->setEnabled(!locked);
  apply_->setEnabled(!locked && custom_resolution::candidate(width_->text(), height_->text()).has_value());
  const custom_resolution::Status shown = custom_resolution::status(locked, width_->text(), height_->text());
  using Tone = custom_resolution::Status::Tone;
  const kit::InkColor& ink = shown.tone == Tone::secondary ? Ink::soft()
                             : shown.tone == Tone::warning ? warningOrange()
                                                           : DisplayControlsStyle::accent();
  symbol_->setSymbol(shown.symbol, ink);
  status_->setInk(ink);
  status_->setText(qs(shown.text));
}

void CustomResolutionView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // The colour is resolved at each paint, so a repaint after a change of appearance uses the new
  // one.
  painter.fillRect(rect(), DisplayControlsStyle::surface().resolved());
}

}  // namespace pelorin::windows
