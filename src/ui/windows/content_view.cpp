#include "ui/windows/content_view.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPaintEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "base/task.h"
#include "base/localized.h"
#include "ui/kit/doodle_views.h"
#include "ui/kit/ink.h"
#include "ui/kit/surfaces.h"
#include "ui/windows/custom_resolution.h"
#include "ui/windows/telemetry_views.h"

namespace pelorin::windows {
namespace {

constexpr double kGrid = 18;
constexpr char kProductName[] = "Orvanta";

bool has(const std::vector<std::string>& arguments, const char* option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

QString text(const std::string& value) { return QString::fromStdString(value); }

// A widget that only holds a layout on the page's paper.
QWidget* transparentHolder() {
  auto* holder = new QWidget;
  holder->setAutoFillBackground(false);
  return holder;
}

}  // namespace

std::optional<DashboardSheet> startupSheet(const std::vector<std::string>& arguments,
                                           std::optional<DashboardSheet> current, bool permitted,
                                           const std::function<bool()>& consentAnswered) {
  std::optional<DashboardSheet> sheet = current;
  if (has(arguments, "--ui-smoke-extended")) sheet = DashboardSheet::display;
  if (has(arguments, "--ui-smoke-custom")) sheet = DashboardSheet::resolution;
  if (has(arguments, "--ui-smoke-preferences")) sheet = DashboardSheet::preferences;
  if (has(arguments, "--ui-smoke-guide")) sheet = DashboardSheet::permission;
  // Smoke runs never prompt. The statistics question waits until capture is
  // permitted: one prompt at a time, the permission first.
  const bool smoke = has(arguments, "--ui-smoke-test");
  if (!permitted && !smoke && !sheet) sheet = DashboardSheet::permission;
  if (permitted && !smoke && !sheet && !consentAnswered()) sheet = DashboardSheet::consent;
  if (has(arguments, "--ui-smoke-consent")) sheet = DashboardSheet::consent;
  return sheet;
}

ContentView::ContentView(Setup setup, QWidget* parent)
    : QWidget(parent), model_(setup.model), queue_(setup.queue), setup_(std::move(setup)) {
  setObjectName("content");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(26, 16, 26, 20);
  page->setSpacing(14);

  page->addWidget(header());

  auto* heroPanel = new kit::SketchPanel({10, kit::Ink::card(), kit::Ink::line(), 2, 5, 41});
  heroLayout_ = new QVBoxLayout(heroPanel);
  heroLayout_->setContentsMargins(20, 8, 20, 8);
  // The hero keeps its height; the scrolling column gives way.
  heroPanel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  page->addWidget(heroPanel);

  scroll_ = new QScrollArea;
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The steps may be taller than the window (its default and smallest
  // sizes included): a scroll bar then shows the way down.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setWidgetResizable(true);
  scroll_->viewport()->setAutoFillBackground(false);
  // Not a stop of its own: Tab goes to the steps' controls, and the column
  // scrolls to each.
  scroll_->setFocusPolicy(Qt::NoFocus);
  QWidget* steps = transparentHolder();
  column_ = new QVBoxLayout(steps);
  column_->setContentsMargins(6, 8, 6, 10);
  column_->setSpacing(16);
  column_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  airPlayCard_ = new AirPlayWaitingCard(model_, false, setup_.opener ? *setup_.opener : desktopUrlOpener());
  column_->addWidget(airPlayCard_);
  airPlayBanner_ = new AirPlayStillConnectedBanner(false);
  column_->addWidget(airPlayBanner_);
  tvStep_ = new TvStep(model_);
  column_->addWidget(tvStep_);
  const auto open = [this](DashboardSheet sheet) { setSheet(sheet); };
  // Without the guide's services (hosts that give none) "Autoriser…" stays off.
  std::function<void()> allow;
  if (setup_.permission) allow = [this] { setSheet(DashboardSheet::permission); };
  sourceStep_ = new SourceStep({.model = model_, .queue = queue_, .openSheet = open, .allow = std::move(allow)});
  column_->addWidget(sourceStep_);
  imageStep_ = new ImageStep(model_, open);
  column_->addWidget(imageStep_);
  // The steps keep their heights; what is left stays below them.
  column_->addStretch(1);
  scroll_->setWidget(steps);
  steps->setAutoFillBackground(false);  // setWidget() turns it on
  page->addWidget(scroll_, 1);

  bar_ = new SessionBar({.primary = [this] { primaryPressed(); },
                         .measurements = [this] { setSheet(DashboardSheet::diagnostics); }});
  bar_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  page->addWidget(bar_);

  refresh();
}

ContentView::~ContentView() {
  // The dialog belongs to the window, which may outlive this page.
  if (dialog_) delete dialog_.data();
}

QWidget* ContentView::header() {
  QWidget* row = transparentHolder();
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  auto* logo = new kit::SketchPanel({10, kit::Ink::card(), kit::Ink::line(), 2, 3, 3});
  logo->setFixedSize(46, 46);
  auto* logoLayout = new QVBoxLayout(logo);
  logoLayout->setContentsMargins(0, 0, 0, 0);
  logoLayout->addWidget(new kit::DoodleIcon(kit::Doodle::extend, 30, kit::Ink::accent(), 2.4), 0, Qt::AlignCenter);
  layout->addWidget(logo, 0, Qt::AlignVCenter);

  auto* names = new QVBoxLayout;
  names->setSpacing(0);
  names->addWidget(plainLabel(kProductName, kit::kitFont(22, QFont::DemiBold), kit::Ink::line()));
  names->addWidget(plainLabel(text(kit::Brand::tagline()), kit::kitFont(12.04, QFont::Medium, true), kit::Ink::soft()));
  layout->addLayout(names);
  layout->addStretch(1);

  contact_ = new kit::SketchButton(text(L("Écrire au fondateur")), kit::SketchButton::Kind::quiet);
  contact_->setDoodle(kit::Doodle::pencil);
  contact_->setToolTip(plainTooltip(text(L("Une idée, un bug : écris-moi directement"))));
  // Without a contact window (no way to reach the maker) it is not offered.
  contact_->setVisible(static_cast<bool>(setup_.openContact));
  connect(contact_, &QAbstractButton::clicked, this, [this] {
    if (setup_.openContact) setup_.openContact();
  });
  layout->addWidget(contact_, 0, Qt::AlignVCenter);

  settings_ = new kit::SketchButton({}, kit::SketchButton::Kind::secondary);
  settings_->setDoodle(kit::Doodle::sliders);
  const QString settingsName = text(L("Réglages"));
  settings_->setToolTip(plainTooltip(settingsName));
  settings_->setAccessibleName(settingsName);
  connect(settings_, &QAbstractButton::clicked, this, [this] { setSheet(DashboardSheet::preferences); });
  layout->addWidget(settings_, 0, Qt::AlignVCenter);
  return row;
}

void ContentView::refresh() {
  const MainSnapshot s = MainSnapshot::of(model_);
  const kit::CastStage stage = main_status::heroStage(s);
  const HeroTexts texts{main_status::heroTVName(s), main_status::heroTVDetail(s), main_status::heroSourceName(s)};
  // One hero for the page's life: texts and stage change in place, so a
  // change of stage still plays.
  if (!hero_) {
    hero_ = new kit::CastHero(stage, text(texts.name), text(texts.detail), text(texts.source), false);
    heroLayout_->addWidget(hero_);
  }
  hero_->setTexts(text(texts.name), text(texts.detail), text(texts.source));
  hero_->setStage(stage);
  airPlayCard_->setVisible(AirPlayWaitingCard::shown(model_));
  airPlayCard_->sync();
  airPlayBanner_->setVisible(AirPlayStillConnectedBanner::shown(model_));
  tvStep_->sync(s);
  sourceStep_->sync(s);
  imageStep_->sync(s);
  bar_->sync(s);
  if (content_) content_->sync();
}

void ContentView::appeared() {
  const auto consentAnswered = [this] {
    // Nothing to ask with: no question.
    if (!setup_.telemetry) return true;
    const auto consent = setup_.telemetry->consent();
    return consent == model::OptInTelemetry::Consent::granted || consent == model::OptInTelemetry::Consent::denied;
  };
  setSheet(startupSheet(setup_.arguments, sheet_, model_.permitted(), consentAnswered));
}

void ContentView::primaryPressed() {
  // Chosen by the state at the press; the model publishes what follows.
  if (model_.busy()) {
    base::spawn(queue_, model_.stop());
  } else {
    base::spawn(queue_, model_.startSelected());
  }
}

void ContentView::closeDialog() {
  if (!dialog_) return;
  QDialog* dialog = dialog_;
  dialog_ = nullptr;
  frame_ = nullptr;
  content_ = nullptr;
  dialog->disconnect(this);
  dialog->hide();
  // It may be the sender of the click that closes it.
  dialog->deleteLater();
}

void ContentView::sheetFinished(QDialog* dialog) {
  if (dialog != dialog_) return;
  closeDialog();
  sheet_.reset();
}

void ContentView::setSheet(std::optional<DashboardSheet> sheet) {
  if (sheet == sheet_ && (dialog_ || !sheet)) return;
  if ((sheet == DashboardSheet::permission && !setup_.permission) ||
      (sheet == DashboardSheet::consent && !setup_.telemetry)) {
    return;
  }
  closeDialog();
  sheet_ = sheet;
  if (!sheet) return;

  auto* dialog = new SheetDialog(*sheet, window());
  const auto close = [this] { setSheet(std::nullopt); };
  const auto framed = [&](const std::string& title, const std::string& subtitle, SheetContent* content) {
    content_ = content;
    frame_ = new PanelSheet(text(title), text(subtitle), content, close);
    return frame_;
  };
  QWidget* body = nullptr;
  switch (*sheet) {
    case DashboardSheet::display:
      body = framed(L("Ton écran en plus"), L("Placé là où tu en as besoin."), new DisplayContent(model_));
      break;
    case DashboardSheet::resolution:
      body = new CustomResolutionView(model_, close);
      break;
    case DashboardSheet::preferences:
      body = framed(L("Réglages"), L(std::string(kProductName), ", à ta façon."),
                    new PreferencesContent(model_, {.trayPresent = setup_.trayPresent && setup_.trayPresent(),
                                                    .launchAtLogin = setup_.launchAtLogin,
                                                    .telemetry = setup_.telemetry}));
      break;
    case DashboardSheet::diagnostics:
      body = framed(L("Les mesures"), L("Ce que voit le Mac pendant la diffusion."), new DiagnosticsContent(model_));
      break;
    case DashboardSheet::permission:
      body = new PermissionGuide(*setup_.permission, close);
      break;
    case DashboardSheet::consent:
      body = new TelemetryConsentView(*setup_.telemetry, close);
      break;
  }
  dialog->layout()->addWidget(body);
  dialog_ = dialog;
  connect(dialog, &QDialog::finished, this, [this, dialog] { sheetFinished(dialog); });
  dialog->show();
  // A sheet opened while its window is being shown is mapped before the
  // window; without a window manager to keep it above, it would end up
  // behind. Once the window is up, the sheet goes on top.
  QTimer::singleShot(0, dialog, [dialog] { dialog->raise(); });
}

void ContentView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  kit::GridPaper::paint(painter, size(), kGrid, event->rect());
}

}  // namespace pelorin::windows
