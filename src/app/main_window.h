#pragma once
// The main window "Orvanta". Its menu bar holds the menu commands
// (CastCommands); its content is the page of the main window's views.
#include <QMainWindow>

#include "app/model_refresh.h"
#include "ui/windows/content_view.h"

namespace pelorin::app {

class MainWindow final : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kMinimumWidth = 880, kMinimumHeight = 700;
  static constexpr int kDefaultWidth = 940, kDefaultHeight = 760;

  // What fits a desktop whose free area (the work area the window manager
  // leaves beside its bars) is `available`, with window frames of `frame`:
  // the size the window takes at its opening, no larger than `wanted`, and
  // the smallest size the user may give it, both within that area.
  struct Fit {
    QSize size, minimum;
  };
  static Fit fitting(const QRect& available, const QMargins& frame, const QSize& wanted);

  MainWindow();
  ~MainWindow() override;

  // Puts the page in, refreshed once per turn after the model's changes and
  // told of each showing.
  void fill(ModelRefresh& refresh, windows::ContentView::Setup setup);
  windows::ContentView* content() const { return content_; }
  // Closes the page's sheet, if any (the quit's dismissal of sheets).
  void dismissSheet();

  // Show, raise and activate (the window registry's open("main")).
  void open();

 signals:
  // Each time the window shows, the first time included.
  void shown();

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  // Brings the window, frame included, within its screen's free area.
  void fitToScreen();

  windows::ContentView* content_ = nullptr;
  ModelRefresh* refresh_ = nullptr;
  ModelRefresh::SubscriptionId subscription_ = 0;
  // Shown, and not yet fitted with the frame the window manager gave it.
  bool awaitingFrame_ = false;
};

}  // namespace pelorin::app
