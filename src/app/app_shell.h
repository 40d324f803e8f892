#pragma once
// The application around the orderly quit: sheets are the window-modal
// dialogs of our windows; exiting ends Qt's loop; a quitting copy stops
// answering other copies first.
#include <functional>
#include <vector>

#include "app/orderly_quit.h"

namespace pelorin::app {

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

// Until the statistics service exists there is no consent, so nothing is
// ever queued: the flush ends at once.
class NoConsentFlush final : public StatisticsFlush {
 public:
  std::function<void()> flush(std::function<void()> done) override {
    done();
    return [] {};
  }
};

}  // namespace pelorin::app
