#pragma once
// The main window "Orvanta". Its menu bar holds the menu commands
// (CastCommands); its content comes with the main window's views.
#include <QMainWindow>

namespace pelorin::app {

class MainWindow final : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 880, kMinimumHeight = 700;
  static constexpr int kDefaultWidth = 940, kDefaultHeight = 760;

  MainWindow();

  // Show, raise and activate (the window registry's open("main")).
  void open();

 signals:
  // Each time the window shows, the first time included.
  void shown();

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace pelorin::app
