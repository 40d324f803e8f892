/*
 * Creates the menu commands once and shares the same QAction objects between the menu bar, the
 * tray's menu and every window that shows, so one change of state reaches them all. Optional
 * commands exist only when their callback or address was given; otherwise their pointer stays
 * null, and the code that places or enables them checks for that. Triggers go to the callbacks or
 * straight to the model. The model's notifications come back through an observer that recomputes
 * the enabled states, and an event filter on the application hands the actions to new windows.
 */
#include "app/cast_commands.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QMenu>
#include <QUrl>

#include "app/product_name.h"
#include "base/localized.h"

namespace pelorin::app {
namespace {

QAction* item(QObject* owner, const std::string& title, QKeySequence shortcut = {}) {
  auto* action = new QAction(QString::fromStdString(title), owner);
  action->setShortcut(shortcut);
  // From any of our windows, not only the one holding the menu bar.
  action->setShortcutContext(Qt::ApplicationShortcut);
  // Without this, Qt may judge an action by its title and move it into the application menu on
  // platforms that have one.
  action->setMenuRole(QAction::NoRole);
  return action;
}

}  // namespace

CastCommands::CastCommands(CastModel& model, CommandActions actions, QObject* parent)
    : QObject(parent), model_(model), actions_(std::move(actions)) {
  quit_ = item(this, L("Quitter ", std::string(kProductName)), QKeySequence(Qt::CTRL | Qt::Key_Q));
  connect(quit_, &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });

  if (actions_.checkForUpdates) {
    updates_ = item(this, L("Rechercher les mises à jour…"));
    // Calls without a check: the action exists only because the callback was set, and `actions_`
    // is not changed after construction.
    connect(updates_, &QAction::triggered, this, [this] { actions_.checkForUpdates(); });
  }

  if (actions_.openContact) {
    contact_ = item(this, L("Écrire au fondateur…"));
    connect(contact_, &QAction::triggered, this, [this] { actions_.openContact(); });
  }

  if (actions_.helpAddress) {
    help_ = item(this, L("Aide en ligne"));
    const QUrl address(QString::fromStdString(*actions_.helpAddress));
    connect(help_, &QAction::triggered, this, [address] { QDesktopServices::openUrl(address); });
  }

  if (actions_.startSelected) {
    start_ = item(this, L("Démarrer la diffusion"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    connect(start_, &QAction::triggered, this, [this] {
      // A start that is not possible only brings the main window forward,
      // where the reason shows.
      if (model_.startUnavailableReason()) {
        if (actions_.openMain) actions_.openMain();
        return;
      }
      actions_.startSelected();
    });
  }
  if (actions_.stop) {
    stop_ = item(this, L("Arrêter la diffusion"), QKeySequence(Qt::CTRL | Qt::Key_Period));
    connect(stop_, &QAction::triggered, this, [this] { actions_.stop(); });
  }
  // A TV whose device changed (replaced, reset) is refused until the user
  // says the new one is theirs.
  forgetIdentity_ = item(this, L("Oublier l’identité de la TV choisie"));
  // Refreshes by hand, because a forgotten identity is not one of the properties the observer
  // below reacts to.
  connect(forgetIdentity_, &QAction::triggered, this, [this] {
    model_.preferences().forgetDeviceIdentity(model_.selectedDevice());
    refresh();
  });
  secondScreen_ = item(this, L("Préparer un second écran"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
  connect(secondScreen_, &QAction::triggered, this, [this] {
    model_.setMode(CastMode::extended);
    if (actions_.openMain) actions_.openMain();
  });

  observer_ = model_.observe([this](CastModel::Property property) {
    if (property == CastModel::Property::busy || property == CastModel::Property::stopping ||
        property == CastModel::Property::selectedDevice || property == CastModel::Property::error) {
      refresh();
    }
  });
  refresh();
  // Installed on the application object, the filter sees the events of every object on its thread,
  // so windows need not register themselves.
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

// The observer's callback holds `this`, so it must go before the object does. The model therefore
// has to outlive the commands.
CastCommands::~CastCommands() { model_.removeObserver(observer_); }

bool CastCommands::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    // Show events also reach objects that are not widgets, such as a QWindow; the cast gives null
    // for those and they are passed over.
    auto* window = qobject_cast<QWidget*>(watched);
    // A menu would list them as its own lines.
    if (window && window->isWindow() && !qobject_cast<QMenu*>(window)) {
      for (QAction* action : {quit_, help_, contact_, updates_, start_, stop_, secondScreen_}) {
        // A window that is hidden and shown again already has the actions and is left as it is.
        if (action && !window->actions().contains(action)) window->addAction(action);
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

void CastCommands::refresh() {
  // Idle allows start only, a running session stop only, and a session that is stopping neither.
  // The second screen and the identity depend on `busy` alone, and the identity item also needs a
  // stored identity for the chosen TV.
  const bool busy = model_.busy(), stopping = model_.stopping();
  if (start_) start_->setEnabled(!busy && !stopping);
  if (stop_) stop_->setEnabled(busy && !stopping);
  secondScreen_->setEnabled(!busy);
  forgetIdentity_->setEnabled(!busy && model_.preferences().deviceIdentity(model_.selectedDevice()).has_value());
}

void CastCommands::install(QMenuBar& bar) {
  // The application and help menus keep fixed titles.
  QMenu* application = bar.addMenu(kProductName);
  if (updates_) application->addAction(updates_);
  if (contact_) application->addAction(contact_);
  // Added only when something stands above it, so the menu does not open with a separator.
  if (updates_ || contact_) application->addSeparator();
  application->addAction(quit_);

  QMenu* casting = bar.addMenu(QString::fromStdString(L("Diffusion")));
  if (start_) casting->addAction(start_);
  if (stop_) casting->addAction(stop_);
  if (start_ || stop_) casting->addSeparator();
  casting->addAction(secondScreen_);
  casting->addSeparator();
  casting->addAction(forgetIdentity_);

  if (contact_ || help_) {
    QMenu* help = bar.addMenu("Aide");
    if (contact_) help->addAction(contact_);
    if (help_) help->addAction(help_);
  }
}

// The update check and the identity item are left out here; they are reached through the menu bar
// only.
void CastCommands::fill(QMenu& menu) {
  if (start_) menu.addAction(start_);
  if (stop_) menu.addAction(stop_);
  menu.addAction(secondScreen_);
  menu.addSeparator();
  if (contact_) menu.addAction(contact_);
  if (help_) menu.addAction(help_);
  menu.addAction(quit_);
}

}  // namespace pelorin::app
