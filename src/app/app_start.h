#pragma once
// What runs when the main window shows and when the application becomes
// active again. Each showing hands the model to the quit; the first one
// also starts the application (the smoke run, or discovery, the pointer
// warm-up and "App.launched"); showings and activations refresh the sources
// (never in smoke runs).
#include <functional>
#include <optional>

#include "app/orderly_quit.h"
#include "base/main_queue.h"
#include "model/telemetry.h"

namespace pelorin {
class CastModel;
}

namespace pelorin::app {

// The model's session as the quit sees it: its flags, and its own stop run
// as a task on the main queue.
class ModelQuitSession final : public QuitSession {
 public:
  ModelQuitSession(CastModel& model, base::MainQueue& queue) : model_(model), queue_(queue) {}

  bool busy() const override;
  bool stopping() const override;
  void stop(std::function<void()> done) override;

 private:
  CastModel& model_;
  base::MainQueue& queue_;
};

class AppStart {
 public:
  struct Setup {
    CastModel& model;
    model::Telemetry& telemetry;
    OrderlyQuit& quit;
    QuitSession& session;
    bool smoke = false;
    std::function<void()> smokeRun;       // smoke runs: replaces the start
    std::function<void()> startUpdates;   // the update check, when this build has one
    std::function<void()> warmUpPointer;  // the pointer overlay's one-time preparation
  };

  explicit AppStart(Setup setup) : setup_(std::move(setup)) {}

  // Each showing of the main window.
  void mainWindowShown();
  // Each state the application reports. The first one is where it starts,
  // not an activation; a change to active after that is.
  void applicationStateChanged(bool active);

  bool started() const { return didStart_; }

 private:
  Setup setup_;
  bool didStart_ = false;
  std::optional<bool> active_;
};

}  // namespace pelorin::app
