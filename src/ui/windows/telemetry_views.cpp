/*
 * Builds the consent sheet and the settings block, which both write the user's answer to a
 * telemetry object they hold by reference, so it must outlive them. On the sheet, a button or the
 * Return key leads to accept or decline, which store the answer and then call the close callback.
 * In the settings block, the switch and the link change two flags, and sync then redraws the block
 * from those flags and the recorded lines.
 */
#include "ui/windows/telemetry_views.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "base/localized.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/surfaces.h"

namespace pelorin::windows {

using kit::Ink;
using Consent = model::OptInTelemetry::Consent;

TelemetryConsentView::TelemetryConsentView(model::OptInTelemetry& telemetry, std::function<void()> close,
                                           QWidget* parent)
    : PaperSheet(16, parent), telemetry_(telemetry), close_(std::move(close)) {
  stack()->addLayout(sheetHeader(this, qs(L("Aider à améliorer Orvanta ?")),
                                 qs(L("Des statistiques anonymes nous montrent ce qui marche et ce qui coince, sur "
                                      "quels Mac et avec quelles TV.")),
                                 kit::Doodle::sliders, 34, 2.3));

  auto* card = new kit::SketchPanel({12, Ink::card(), Ink::line(), 1.6, 0, 83}, this);
  auto* rows = new QVBoxLayout(card);
  rows->setContentsMargins(14, 14, 14, 14);
  rows->setSpacing(10);
  // Adds one row to the card: an icon in a fixed 22-wide column, so the texts of all three rows
  // start at the same x, then a title over a wrapped detail that takes the remaining width. The
  // cross is drawn in the soft ink, the other icons in the accent.
  const auto line = [&](kit::Doodle doodle, const std::string& title, const std::string& detail) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* icon = new kit::DoodleIcon(doodle, 16, doodle == kit::Doodle::cross ? Ink::soft() : Ink::accent(), 2.4, 1,
                                     false, card);
    icon->setFixedWidth(22);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(plainLabel(qs(title), kit::kitFont(13, QFont::Medium), Ink::line(), card));
    texts->addWidget(plainLabel(qs(detail), kit::kitFont(12, QFont::Normal), Ink::soft(), card, true));
    row->addLayout(texts, 1);
    rows->addLayout(row);
  };
  line(kit::Doodle::check, L("Envoyé"),
       L("Versions de l’app et de macOS, type de Mac, mode et réglages de diffusion, fluidité et délai mesurés, "
         "erreurs rencontrées."));
  line(kit::Doodle::cross, L("Jamais envoyé"),
       L("Ton nom, le nom de ta TV, ce qui est à l’écran, ni aucune de tes données personnelles."));
  line(kit::Doodle::lock, L("Anonyme"),
       L("Un identifiant tiré au hasard sur ce Mac, impossible à relier à toi. Modifiable à tout moment dans "
         "Réglages."));
  stack()->addWidget(card);

  auto* buttons = new QHBoxLayout;
  decline_ = new kit::SketchButton(qs(L("Non merci")), kit::SketchButton::Kind::quiet, false, this);
  accept_ = new kit::SketchButton(qs(L("Partager les statistiques")), kit::SketchButton::Kind::primary, false, this);
  connect(decline_, &QAbstractButton::clicked, this, [this] { decline(); });
  connect(accept_, &QAbstractButton::clicked, this, [this] { accept(); });
  buttons->addWidget(decline_);
  buttons->addStretch(1);
  buttons->addWidget(accept_);
  stack()->addLayout(buttons);
  // Lets the sheet itself take keyboard focus by click or Tab, so keyPressEvent can receive Return
  // without a button being focused.
  setFocusPolicy(Qt::StrongFocus);
}

void TelemetryConsentView::accept() {
  // Consent first, so the opt-in is the first record made under it.
  telemetry_.setConsent(Consent::granted);
  telemetry_.signal("Telemetry.optedIn", Json::Value(Json::objectValue), std::nullopt);
  // Called last, so no member is touched once the presenting sheet starts closing. The callback
  // must be set: calling an empty std::function throws.
  close_();
}

// Stores the refusal and closes; unlike accept, it records no signal.
void TelemetryConsentView::decline() {
  telemetry_.setConsent(Consent::denied);
  close_();
}

// Return and the keypad's Enter both accept. A key pressed in a child widget gets here only if
// that child leaves the event unaccepted; other keys go on to PaperSheet.
void TelemetryConsentView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  PaperSheet::keyPressEvent(event);
}

// The consent is read once, here, into granted_. From then on the block follows its own switch, so
// a consent changed elsewhere while it is open does not show.
TelemetrySettingsView::TelemetrySettingsView(model::OptInTelemetry& telemetry, QWidget* parent)
    : QWidget(parent), telemetry_(telemetry), granted_(telemetry.consent() == Consent::granted) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  stack->setAlignment(Qt::AlignTop);

  auto* switchRow = new QHBoxLayout;
  switchRow->setSpacing(8);
  toggle_ = new QCheckBox(this);
  toggle_->setAccessibleName(qs(L("Statistiques anonymes")));
  followInk(toggle_);
  auto* label = new QVBoxLayout;
  label->setSpacing(2);
  label->addWidget(plainLabel(qs(L("Statistiques anonymes")), kit::kitFont(13, QFont::Medium), Ink::line(), this));
  label->addWidget(plainLabel(qs(L("Versions, réglages, fluidité et erreurs. Jamais aucune de tes données "
                                   "personnelles.")),
                              kit::kitFont(11, QFont::Normal), Ink::soft(), this, true));
  switchRow->addLayout(label, 1);
  // On the trailing side, as the sheet's other switches.
  switchRow->addWidget(toggle_, 0, Qt::AlignVCenter);
  stack->addLayout(switchRow);
  toggle_->setChecked(granted_);
  // Only the user's hand changes the consent; showing the block does not.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) {
    granted_ = on;
    telemetry_.setConsent(on ? Consent::granted : Consent::denied);
    sync();
  });

  recentButton_ = linkButton(QString(), 11, this);
  // Flips the flag and lets sync do the rest, which also makes reopening the list the way to pick
  // up lines recorded since it was last filled.
  connect(recentButton_, &QAbstractButton::clicked, this, [this] {
    showRecent_ = !showRecent_;
    sync();
  });
  stack->addWidget(recentButton_, 0, Qt::AlignLeft);

  recent_ = plainLabel(QString(), kit::kitFont(10, QFont::Normal, true), Ink::soft(), this, true);
  recent_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  stack->addWidget(recent_);
  sync();
}

// Brings the widgets in line with granted_ and showRecent_. Calling setChecked from here cannot
// loop back into the consent, since QCheckBox emits clicked for user clicks, not for setChecked.
void TelemetrySettingsView::sync() {
  toggle_->setChecked(granted_);
  recentButton_->setVisible(granted_);
  recentButton_->setText(showRecent_ ? qs(L("Masquer les derniers envois")) : qs(L("Voir les derniers envois")));
  // Both flags are needed. Switching consent off hides the link and the lines but leaves
  // showRecent_ alone, so switching it on again brings an open list back open.
  const bool listed = granted_ && showRecent_;
  recent_->setVisible(listed);
  // A hidden list keeps its old text; it is rebuilt from the telemetry object the next time it is
  // shown.
  if (!listed) return;
  const std::deque<std::string>& lines = telemetry_.recent();
  QStringList shown;
  for (const std::string& line : lines) shown << qs(line);
  recent_->setText(lines.empty() ? qs(L("Rien d’envoyé depuis l’ouverture de l’app.")) : shown.join('\n'));
}

}  // namespace pelorin::windows
