#pragma once
// The menu commands: the application menu "Orvanta" with the quit, the menu
// "Diffusion" that starts and stops casting from the keyboard, and the help
// menu "Aide"; both the application and the help menus open the contact window. Enabled states follow the model's session flags. The same
// QActions serve any other menu that wants them (the tray's).
#include <QAction>
#include <QMenuBar>
#include <QObject>
#include <functional>
#include <optional>
#include <string>

#include "model/cast_model.h"

namespace pelorin::app {

struct CommandActions {
  std::function<void()> quit;      // the orderly quit
  std::function<void()> openMain;  // show, raise and activate the main window
  // Show, raise and activate the contact window; its items exist only with it.
  std::function<void()> openContact;
  // The online help address; the help item exists only with one.
  std::optional<std::string> helpAddress;
  // The session's operations, started and not awaited; the start and stop
  // items exist only with theirs.
  std::function<void()> startSelected;
  std::function<void()> stop;
  // An immediate update check (nothing when no updater runs); the item
  // exists only with it.
  std::function<void()> checkForUpdates;
};

class CastCommands final : public QObject {
 public:
  CastCommands(CastModel& model, CommandActions actions, QObject* parent = nullptr);
  ~CastCommands() override;

  // Adds "Orvanta", "Diffusion" and "Aide" to the bar.
  void install(QMenuBar& bar);
  // The same items in one menu (the tray's): casting, then help and quit.
  void fill(QMenu& menu);


  QAction* quitAction() const { return quit_; }
  QAction* helpAction() const { return help_; }
  // "Écrire au fondateur…", in the application menu and the help menu.
  QAction* contactAction() const { return contact_; }
  QAction* updatesAction() const { return updates_; }
  QAction* startAction() const { return start_; }
  QAction* stopAction() const { return stop_; }
  QAction* secondScreenAction() const { return secondScreen_; }
  // "Oublier l’identité de la TV choisie": the next device that
  // authenticates under the chosen TV's id is taken as that TV.
  QAction* forgetIdentityAction() const { return forgetIdentity_; }

 protected:
  // Every window of ours that shows (a sheet, the contact window) takes the
  // items too: their shortcuts then work whichever window has the focus,
  // a window-modal sheet included.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();

  CastModel& model_;
  CommandActions actions_;
  CastModel::ObserverId observer_ = 0;
  QAction* quit_ = nullptr;
  QAction* help_ = nullptr;
  QAction* contact_ = nullptr;
  QAction* updates_ = nullptr;
  QAction* start_ = nullptr;
  QAction* stop_ = nullptr;
  QAction* secondScreen_ = nullptr;
  QAction* forgetIdentity_ = nullptr;
};

}  // namespace pelorin::app
