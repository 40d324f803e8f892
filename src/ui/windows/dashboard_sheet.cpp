/*
 * Provides the dialog that holds a dashboard sheet, the common frame for panel sheets and the
 * contents of three of them. SheetDialog keeps itself centred over its window and decides what
 * Return does; PanelSheet puts a title, a content widget and two closing buttons together. The
 * contents build their widgets once, end their constructor with sync(), and read the model again
 * at each later sync(). Changes go the other way only through the user's clicks, so a refresh does
 * not write back to the model.
 */
#include "ui/windows/dashboard_sheet.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <array>

#include "base/localized.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/app_preferences.h"
#include "ui/windows/display_controls.h"
#include "ui/windows/symbols.h"
#include "ui/windows/telemetry_views.h"

namespace pelorin::windows {
namespace {

// The one table behind both conversions, which keeps them inverse to each other. A new sheet needs
// a row here and a larger array size; without a row its raw value is empty and no text leads to
// it.
constexpr std::array<std::pair<DashboardSheet, std::string_view>, 6> kRawValues{{
    {DashboardSheet::display, "display"},
    {DashboardSheet::resolution, "resolution"},
    {DashboardSheet::preferences, "preferences"},
    {DashboardSheet::diagnostics, "diagnostics"},
    {DashboardSheet::permission, "permission"},
    {DashboardSheet::consent, "consent"},
}};

// The sheets for which Return means "close". A sheet not named here has its Return swallowed by
// SheetDialog instead.
bool framed(DashboardSheet sheet) {
  return sheet == DashboardSheet::display || sheet == DashboardSheet::preferences ||
         sheet == DashboardSheet::diagnostics;
}

// kSpacing is used for the layouts and also handed to the grid paper, so changing it affects both.
constexpr double kPadding = 26;
constexpr double kSpacing = 18;

QFont monospaced(double pixels) { return kit::kitFont(pixels, QFont::Normal, true); }

}  // namespace

// The returned view points at a string literal and stays valid for the whole run.
std::string_view rawValue(DashboardSheet sheet) {
  for (const auto& [value, raw] : kRawValues) {
    if (value == sheet) return raw;
  }
  return {};
}

// The match is exact, case included: "display" gives a sheet, "Display" gives nothing.
std::optional<DashboardSheet> dashboardSheet(std::string_view raw) {
  for (const auto& [value, name] : kRawValues) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

SheetDialog::SheetDialog(DashboardSheet sheet, QWidget* window) : QDialog(window), sheet_(sheet) {
  setWindowModality(Qt::WindowModal);
  // The length is passed along because a string_view does not promise a terminating null.
  setObjectName(QString::fromUtf8(rawValue(sheet).data(), static_cast<qsizetype>(rawValue(sheet).size())));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The dialog takes its content's size and follows it when rows appear or vanish; the user cannot
  // resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Lets eventFilter() see the window move and resize. Qt drops the filter by itself when the
  // dialog is destroyed.
  if (window) window->installEventFilter(this);
}

void SheetDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  placeOverWindow();
}

bool SheetDialog::eventFilter(QObject* watched, QEvent* event) {
  // A window manager places a window after it is shown (a sheet opened at
  // the start would stay where the window first asked to be), and the user
  // moves and resizes it: the sheet follows.
  if (watched == parentWidget() && isVisible() && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    placeOverWindow();
  }
  return QDialog::eventFilter(watched, event);
}

void SheetDialog::placeOverWindow() {
  const QWidget* window = parentWidget();
  if (!window) return;
  // The window's inside as the window manager reports it; the sheet's
  // frame, title bar included, centred over it.
  const QRect inside = window->geometry();
  const QSize frame = frameGeometry().size();
  // move() positions a top-level widget by its frame, which is why the frame's size is used and
  // not the dialog's own. For a window interior at (100, 80) of 900 × 700 and a frame of 532 ×
  // 400, the sheet lands at (284, 230). A frame wider than the window gives a negative offset and
  // sticks out equally on both sides.
  move(inside.x() + (inside.width() - frame.width()) / 2, inside.y() + (inside.height() - frame.height()) / 2);
}

void SheetDialog::keyPressEvent(QKeyEvent* event) {
  // The frame's "Terminé" is the default action; QDialog only knows push
  // buttons. The other sheets take Return themselves; one that lets it pass
  // (the guide while relaunching) must not be closed by it.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Returning without ignore() leaves the event accepted, so the key ends here and QDialog never
    // sees it.
    if (!framed(sheet_)) return;
    accept();
    return;
  }
  // Other keys keep QDialog's handling, so an Escape that reaches the dialog still rejects it.
  QDialog::keyPressEvent(event);
}

// The layout reparents `content`, so the frame owns it from here on. `close` must hold a callable:
// both buttons call it unchecked, each through its own copy, and the frame itself closes nothing.
PanelSheet::PanelSheet(const QString& title, const QString& subtitle, QWidget* content, std::function<void()> close,
                       QWidget* parent)
    : QWidget(parent), content_(content) {
  setFixedWidth(kWidth);
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  stack->setSpacing(static_cast<int>(kSpacing));

  auto* header = new QHBoxLayout;
  header->setAlignment(Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(plainLabel(title, kit::kitFont(21, QFont::DemiBold), kit::Ink::line()));
  texts->addWidget(plainLabel(subtitle, kit::kitFont(12.04, QFont::Medium, true), kit::Ink::soft()));
  header->addLayout(texts);
  header->addStretch(1);
  // The button has a drawing and no text, so the accessible name set below is all a screen reader
  // can announce.
  close_ = new kit::SketchButton({}, kit::SketchButton::Kind::quiet);
  close_->setDoodle(kit::Doodle::cross);
  close_->setAccessibleName(QString::fromStdString(L("Fermer")));
  header->addWidget(close_, 0, Qt::AlignTop);
  stack->addLayout(header);

  stack->addWidget(content);

  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  done_ = new kit::SketchButton(QString::fromStdString(L("Terminé")), kit::SketchButton::Kind::primary);
  footer->addWidget(done_);
  stack->addLayout(footer);

  connect(close_, &QAbstractButton::clicked, this, [close] { close(); });
  connect(done_, &QAbstractButton::clicked, this, [close] { close(); });
}

void PanelSheet::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  kit::GridPaper::paint(painter, size(), kSpacing, event->rect());
}

PreferencesContent::PreferencesContent(CastModel& model, Services services, QWidget* parent)
    : SheetContent(parent), model_(model) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(static_cast<int>(kSpacing));

  // The switch: a check box whose label column says what it does.
  auto* row = new QHBoxLayout;
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  const QString title = QString::fromStdString(L("Reconnexion auto"));
  texts->addWidget(plainLabel(title, kit::kitFont(13, QFont::Medium), kit::Ink::line()));
  texts->addWidget(plainLabel(QString::fromStdString(L("Reprend après une coupure. Quand tu arrêtes, ça reste arrêté.")),
                              kit::kitFont(11, QFont::Normal), kit::Ink::soft())
                       ->wrapping());
  row->addLayout(texts, 1);
  // The box carries no text of its own because the title is a separate label; the accessible name
  // links the two again.
  autoReconnect_ = new QCheckBox;
  autoReconnect_->setAccessibleName(title);
  followInk(autoReconnect_);
  row->addWidget(autoReconnect_, 0, Qt::AlignVCenter);
  stack->addLayout(row);
  // Connected to clicked, not toggled: setChecked() in sync() does not emit clicked, so showing
  // the model's value never writes it back.
  connect(autoReconnect_, &QCheckBox::clicked, this, [this](bool on) { model_.setAutoReconnect(on); });

  airPlayBeta_ = new AirPlayBetaToggle(model_);
  stack->addWidget(airPlayBeta_);

  // Made with the sheet: each opening reads their state afresh.
  if (services.launchAtLogin) {
    launchAtLogin_ = new AppPreferencesView(*services.launchAtLogin);
    stack->addWidget(launchAtLogin_);
  }
  if (services.telemetry) {
    statistics_ = new TelemetrySettingsView(*services.telemetry);
    stack->addWidget(statistics_);
  }

  stack->addWidget(new HandRuleView(kit::Ink::faint(), 1.4));

  const QFont small = kit::kitFont(12, QFont::Normal);
  // Tested once, while the sheet is being built; the hint neither appears nor vanishes afterwards.
  if (services.trayPresent) {
    auto* hint = new QHBoxLayout;
    hint->setSpacing(6);
    hint->addWidget(new SymbolIcon(Symbol::menubarRectangle, 12, kit::Ink::soft()));
    closingHint_ = plainLabel(QString::fromStdString(L("Fermer la fenêtre laisse l’app dans la barre de menus.")),
                              small, kit::Ink::soft());
    hint->addWidget(closingHint_, 1);
    stack->addLayout(hint);
  }
  shortcuts_ = plainLabel(QString::fromStdString(L("Démarrer : ⇧⌘S    ·    Arrêter : ⌘.")), small, kit::Ink::soft());
  stack->addWidget(shortcuts_);
  sync();
}

// Covers only the two switches backed by the model. The launch and statistics rows are not
// refreshed here.
void PreferencesContent::sync() {
  autoReconnect_->setChecked(model_.autoReconnect());
  airPlayBeta_->sync();
}

DiagnosticsContent::DiagnosticsContent(CastModel& model, QWidget* parent) : SheetContent(parent), model_(model) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(static_cast<int>(kSpacing));
  // Lets the user select and copy the measurements by mouse or keyboard, and wraps long lines
  // inside the fixed width of the sheet. It returns the label so that creation and assignment fit
  // in one statement.
  const auto selectable = [](QLabel* label) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setWordWrap(true);
    return label;
  };
  stats_ = selectable(plainLabel({}, monospaced(12), kit::Ink::line()));
  stack->addWidget(stats_);
  rule_ = new HandRuleView(kit::Ink::faint(), 1.4);
  stack->addWidget(rule_);
  transport_ = selectable(plainLabel({}, monospaced(12), kit::Ink::line()));
  stack->addWidget(transport_);
  stack->addWidget(plainLabel(QString::fromStdString(L("Le délai réseau ne mesure pas le retard d’affichage sur la TV. "
                                                       "Le débit indiqué exclut les retransmissions.")),
                              kit::kitFont(11, QFont::Normal), kit::Ink::soft())
                       ->wrapping());
  sync();
}

// Empty statistics are replaced by a sentence saying when they will appear. Empty transport
// statistics hide their label together with the rule above it, so no separator is left with
// nothing below.
void DiagnosticsContent::sync() {
  const std::string& stats = model_.stats();
  stats_->setText(QString::fromStdString(stats.empty() ? L("Les mesures apparaîtront pendant la diffusion.") : stats));
  const bool transport = !model_.transportStats().empty();
  rule_->setVisible(transport);
  transport_->setVisible(transport);
  transport_->setText(QString::fromStdString(model_.transportStats()));
}

DisplayContent::DisplayContent(CastModel& model, QWidget* parent) : SheetContent(parent), model_(model) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(static_cast<int>(kSpacing));
  options_ = new ExtendedDisplayOptions(model);
  stack->addWidget(options_);
  note_ = plainLabel(QString::fromStdString(L("Les changements s’appliquent en direct, sans couper la diffusion.")),
                     kit::kitFont(12, QFont::Normal), kit::Ink::soft())
              ->wrapping();
  stack->addWidget(note_);
  sync();
}

// Disabling the options widget disables its children too, so the lock needs no handling per
// control here. The note about live changes shows only while streaming.
void DisplayContent::sync() {
  options_->setEnabled(!model_.settingsLocked());
  note_->setVisible(model_.streaming());
}

}  // namespace pelorin::windows
