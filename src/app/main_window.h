#pragma once
// The main window "Orvanta" and its menu bar. The menus hold the items whose
// actions exist; the same QActions serve any other menu that wants them.
#include <QAction>
#include <QMainWindow>
#include <functional>
#include <optional>
#include <string>

namespace pelorin::app {

struct MenuActions {
  std::function<void()> quit;  // the orderly quit
  // The online help address; the item exists only with one.
  std::optional<std::string> helpAddress;
};

class MainWindow final : public QMainWindow {
 public:
  static constexpr int kMinimumWidth = 880, kMinimumHeight = 700;
  static constexpr int kDefaultWidth = 940, kDefaultHeight = 760;

  explicit MainWindow(MenuActions actions);

  // Show, raise and activate (the window registry's open("main")).
  void open();

  QAction* quitAction() const { return quitAction_; }
  QAction* helpAction() const { return helpAction_; }

 private:
  QAction* quitAction_ = nullptr;
  QAction* helpAction_ = nullptr;
};

}  // namespace pelorin::app
