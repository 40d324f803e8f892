/*
 * Builds three widgets once in their constructors and then only refreshes what depends on the
 * model. The card and the switch keep a reference to the CastModel and read it in sync(), which
 * runs at construction and then whenever their owner calls it. The banner keeps no model: its text
 * is fixed, and only its static shown() looks at one. The shown() functions merely answer the host
 * and change no visibility themselves. The model and the URL opener are held by reference, so they
 * must outlive the widgets.
 */
#include "ui/windows/airplay_views.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <cmath>

#include "base/localized.h"
#include "ui/windows/sheet_parts.h"

namespace pelorin::windows {

using kit::Ink;

namespace {

// The step numbers are a little smaller than their lines.
constexpr double kNumberScale = 0.86;

// A text that wraps and sits at the top of whatever height it is given.
InkLabel* wrappedText(const std::string& text, const QFont& font, const kit::InkColor& ink, QWidget* parent) {
  return plainLabel(qs(text), font, ink, parent, true);
}

// How far to push a smaller text down so both stand on the same first baseline.
int baselineOffset(const QFont& larger, const QFont& smaller) {
  // The distance is the difference of the two ascents, rounded because margins are whole pixels:
  // ascents of 11.5 and 10.0 differ by 1.5, which becomes 2.
  return static_cast<int>(std::lround(QFontMetricsF(larger).ascent() - QFontMetricsF(smaller).ascent()));
}

}  // namespace

// ---- AirPlayWaitingCard ----

AirPlayWaitingCard::AirPlayWaitingCard(CastModel& model, bool compact, UrlOpener& opener, QWidget* parent)
    : kit::SketchPanel({10, Ink::card(), Ink::line(), 1.8, 0, 71}, parent),
      model_(model),
      compact_(compact),
      opener_(opener) {
  setAccessibleName(qs(L("À toi : lance la recopie AirPlay")));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  stack_ = new QVBoxLayout(this);
  const int padding = compact_ ? 10 : 14;
  stack_->setContentsMargins(padding, padding, padding, padding);
  stack_->setSpacing(compact_ ? 6 : 8);
  stack_->setAlignment(Qt::AlignTop);

  // Spinner and text share one widget, so sync() hides or shows both with a single call.
  header_ = new QWidget(this);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  spinner_ = new kit::ScribbleSpinner(compact_ ? 13 : 15, Ink::accent(), header_);
  row->addWidget(spinner_, 0, Qt::AlignVCenter);
  headerText_ =
      plainLabel(qs(L("À toi : lance la recopie AirPlay")), kit::kitFont(compact_ ? 12 : 14, QFont::Medium), Ink::line(),
                 header_);
  row->addWidget(headerText_, 1, Qt::AlignVCenter);
  stack_->addWidget(header_);

  // This nested layout reserves the place of the steps. Rows built later land here, above the
  // settings button, while the help block is appended to the outer stack and so comes below it.
  stepsPlace_ = new QVBoxLayout;
  stepsPlace_->setContentsMargins(0, 0, 0, 0);
  stepsPlace_->setSpacing(stack_->spacing());
  stack_->addLayout(stepsPlace_);

  settings_ = linkButton(qs(L("Ouvrir les réglages Moniteurs")), baseSize(), this);
  connect(settings_, &QAbstractButton::clicked, this, [this] { opener_.open(kDisplaySettingsUrl); });
  stack_->addWidget(settings_, 0, Qt::AlignLeft);
  // Must come last: sync() uses the header, the steps' layout and the stack created above.
  sync();
}

bool AirPlayWaitingCard::shown(const CastModel& model) {
  // Steps alone are enough, in which case the card shows without its header.
  return model.airPlayWaiting() || !model.airPlayInstruction().empty();
}

void AirPlayWaitingCard::sync() {
  header_->setVisible(model_.airPlayWaiting());
  // Rows are rebuilt only when the texts differ, so an ordinary sync keeps the existing labels.
  // With no rows on screen the rebuild runs each time, but an empty list then leaves nothing to
  // delete or create.
  if (numbers_.empty() || model_.airPlayInstruction() != shownSteps_) rebuildSteps(model_.airPlayInstruction());
  if (model_.airPlayHelp() != shownHelp_) rebuildHelp(model_.airPlayHelp());
}

void AirPlayWaitingCard::rebuildSteps(const std::vector<std::string>& steps) {
  // Deleting a row takes it out of its layout and destroys its two labels with it. The label
  // vectors hold borrowed pointers and are therefore just cleared; pointers obtained earlier from
  // stepNumbers() or stepLines() are dangling from here on.
  for (QWidget* row : stepRows_) delete row;
  stepRows_.clear();
  numbers_.clear();
  lines_.clear();
  shownSteps_ = steps;
  const QFont lineFont = kit::kitFont(baseSize(), QFont::Normal);
  const QFont numberFont = kit::kitFont(kNumberScale * baseSize(), QFont::Medium, true);
  // Rows go by position: two equal steps are two rows.
  for (std::size_t k = 0; k < steps.size(); ++k) {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    InkLabel* number = plainLabel(QString("%1.").arg(k + 1), numberFont, Ink::soft(), row);
    // The top margin lowers the smaller number onto the first baseline of its line. It works only
    // with the top alignments below, which also keep the number beside the first line when the
    // text wraps.
    number->setContentsMargins(0, baselineOffset(lineFont, numberFont), 0, 0);
    number->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(number, 0, Qt::AlignTop);
    InkLabel* line = wrappedText(steps[k], lineFont, Ink::line(), row);
    layout->addWidget(line, 1);
    stepsPlace_->addWidget(row);
    stepRows_.push_back(row);
    numbers_.push_back(number);
    lines_.push_back(line);
  }
}

void AirPlayWaitingCard::rebuildHelp(const std::vector<std::string>& help) {
  // Deletes the block together with its lines; on the first call the pointer is null and this does
  // nothing. Resetting it before the early return keeps helpBlock() null when the help has gone.
  delete help_;
  help_ = nullptr;
  helpLines_.clear();
  shownHelp_ = help;
  if (help.empty()) return;
  help_ = new QWidget(this);
  auto* lines = new QVBoxLayout(help_);
  lines->setContentsMargins(0, 2, 0, 0);
  lines->setSpacing(3);
  // The first line is the heading; the others are a point smaller and softer.
  for (std::size_t k = 0; k < help.size(); ++k) {
    const bool heading = k == 0;
    InkLabel* line = wrappedText(help[k],
                                 heading ? kit::kitFont(baseSize(), QFont::Medium)
                                         : kit::kitFont(baseSize() - 1, QFont::Normal),
                                 heading ? Ink::line() : Ink::soft(), help_);
    lines->addWidget(line);
    helpLines_.push_back(line);
  }
  stack_->addWidget(help_);
}

// ---- AirPlayStillConnectedBanner ----

AirPlayStillConnectedBanner::AirPlayStillConnectedBanner(bool compact, QWidget* parent)
    : kit::SketchPanel({10, Ink::alert(), Ink::line(), 1.6, 0, 73}, parent), compact_(compact) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  const int padding = compact_ ? 10 : 12;
  row->setContentsMargins(padding, padding, padding, padding);
  row->setSpacing(8);
  icon_ = new kit::DoodleIcon(kit::Doodle::tv, compact_ ? 16 : 18, Ink::accent(), 2, 1, false, this);
  row->addWidget(icon_, 0, Qt::AlignTop);
  text_ = wrappedText(L("La TV reste reliée en AirPlay : Centre de contrôle → Recopie de l’écran → Ne plus recopier"),
                      kit::kitFont(compact_ ? 11 : 12, QFont::Normal), Ink::line(), this);
  row->addWidget(text_, 1, Qt::AlignTop);
  // Taken from the label, so the spoken and the visible text cannot differ.
  setAccessibleName(text_->text());
}

bool AirPlayStillConnectedBanner::shown(const CastModel& model) {
  // A busy session hides the banner even while the TV is still connected.
  return model.airPlayStillConnected() && !model.busy();
}

// ---- AirPlayBetaToggle ----

AirPlayBetaToggle::AirPlayBetaToggle(CastModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const QString title = qs(L("AirPlay (bêta)"));
  texts->addWidget(plainLabel(title, kit::kitFont(13, QFont::Medium), Ink::line(), this));
  texts->addWidget(wrappedText(L("Liste aussi les TV AirPlay. La recopie passe par macOS : une étape dans le Centre "
                                 "de contrôle à chaque diffusion."),
                               kit::kitFont(11, QFont::Normal), Ink::soft(), this));
  row->addLayout(texts, 1);
  toggle_ = new QCheckBox(this);
  toggle_->setAccessibleName(title);
  followInk(toggle_);
  row->addWidget(toggle_, 0, Qt::AlignVCenter);
  // clicked, unlike toggled, is not emitted by setChecked(), so sync() can update the box without
  // writing the value back to the model.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { model_.setAirPlayBeta(on); });
  sync();
}

void AirPlayBetaToggle::sync() {
  toggle_->setChecked(model_.airPlayBeta());
  // The switch is locked while a session is busy and also while one is stopping.
  toggle_->setEnabled(!model_.busy() && !model_.stopping());
}

}  // namespace pelorin::windows
