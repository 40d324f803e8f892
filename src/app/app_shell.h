#pragma once
// The application around the orderly quit: sheets are the window-modal
// dialogs of our windows; exiting ends Qt's loop; a quitting copy stops
// answering other copies first.
#include <functional>
#include <vector>

#include "app/orderly_quit.h"
#include "model/telemetry.h"

class QDialog;
class QWidget;

namespace pelorin::app {

// The sheet attached to `window`: a visible window-modal dialog of it; null when none.
QDialog* attachedSheet(QWidget& window);

class SingleInstance;

class AppShell final : public QuitShell {
 public:
  explicit AppShell(SingleInstance* instance) : instance_(instance) {}

  // Views that hold a sheet of their own let go of it here.
  void onDismissSheets(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

  bool sheetOpen() const override;
  void dismissSheets() override;
  void quitStarted() override;
  void exit(int status) override;

 private:
  SingleInstance* instance_;
  std::vector<std::function<void()>> listeners_;
};

// The statistics service's flush, as the quit races it.
class TelemetryFlush final : public StatisticsFlush {
 public:
  TelemetryFlush(base::MainQueue& queue, model::Telemetry& telemetry) : queue_(queue), telemetry_(telemetry) {}
  std::function<void()> flush(std::function<void()> done) override;

 private:
  base::MainQueue& queue_;
  model::Telemetry& telemetry_;
};

}  // namespace pelorin::app
