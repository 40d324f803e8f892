#include "ui/windows/app_preferences.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QShowEvent>
#include <QVBoxLayout>

#include "base/localized.h"
#include "ui/kit/controls.h"

namespace pelorin::windows {

namespace {

bool shownOn(autostart::Status status) {
  return status == autostart::Status::enabled || status == autostart::Status::requiresApproval;
}

}  // namespace

AppPreferencesView::AppPreferencesView(autostart::LaunchAtLogin& launchAtLogin, QWidget* parent)
    : QWidget(parent), service_(launchAtLogin) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(10);
  // Leading by the rows' own alignment: the texts take the sheet's width
  // before they wrap.
  stack->setAlignment(Qt::AlignTop);

  // Its words on the leading side and the box on the trailing one, as the
  // sheet's other switches.
  const QString title = qs(L("Ouvrir Orvanta au démarrage du Mac"));
  auto* switchRow = new QHBoxLayout;
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(new InkLabel(title, kit::kitFont(13, QFont::Medium), kit::Ink::line(), this));
  texts->addWidget((new InkLabel(qs(L("L’app sera prête à diffuser. Tu gardes la main sur le démarrage de chaque "
                                     "diffusion.")),
                                kit::kitFont(11, QFont::Normal), kit::Ink::soft(), this))
                       ->wrapping());
  switchRow->addLayout(texts, 1);
  toggle_ = new QCheckBox(this);
  toggle_->setAccessibleName(title);
  followInk(toggle_);
  // The toggle only asks: what it shows comes back from the status.
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { switchTo(on); });
  switchRow->addWidget(toggle_, 0, Qt::AlignVCenter);
  stack->addLayout(switchRow);

  notice_ = new QWidget(this);
  auto* row = new QHBoxLayout(notice_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  row->addWidget(new SymbolIcon(Symbol::infoCircle, 11, warningOrange(), notice_), 0, Qt::AlignTop);
  noticeText_ = (new InkLabel(QString(), text_style::caption(), warningOrange(), notice_))->wrapping();
  noticeText_->setTextFormat(Qt::PlainText);  // carries the system's description
  row->addWidget(noticeText_, 1);
  stack->addWidget(notice_);

  // Back to the application: the user may have changed the entry elsewhere.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && isVisible()) refreshStatus();
  });
  sync();
}

void AppPreferencesView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) refreshStatus();
}

void AppPreferencesView::refreshStatus() {
  const autostart::Status status = service_.status();
  launchAtLogin_ = shownOn(status);
  message_.reset();
  if (status == autostart::Status::requiresApproval) {
    message_ = L("Autorise Orvanta dans Réglages Système → Général → Ouverture pour terminer l’activation.");
  }
  sync();
}

void AppPreferencesView::switchTo(bool on) {
  const std::optional<std::string> failure = on ? service_.registerApp() : service_.unregisterApp();
  if (!failure) {
    refreshStatus();
    return;
  }
  launchAtLogin_ = shownOn(service_.status());
  message_ = L("Impossible d’enregistrer ce réglage : ", *failure);
  sync();
}

void AppPreferencesView::sync() {
  toggle_->setChecked(launchAtLogin_);
  noticeText_->setText(message_ ? qs(*message_) : QString());
  notice_->setVisible(message_.has_value());
}

}  // namespace pelorin::windows
