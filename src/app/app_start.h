#pragma once
// What runs when the main window shows and when the application becomes
// active again. Each showing hands the model to the quit; the first one
// also starts the application (the smoke run, or discovery, the pointer
// warm-up and "App.launched"); showings and activations refresh the sources
// (never in smoke runs).
#include <functional>
#include <optional>

#include "app/orderly_quit.h"
#include "model/telemetry.h"

namespace pelorin {
class CastModel;
}

namespace pelorin::app {

// The model's session flags as the quit reads them; stopping is the
// session's own operation, handed in by the wiring.
class ModelQuitSession final : public QuitSession {
 public:
  using Stop = std::function<void(std::function<void()> done)>;
  ModelQuitSession(CastModel& model, Stop stop) : model_(model), stop_(std::move(stop)) {}

  bool busy() const override;
  bool stopping() const override;
  void stop(std::function<void()> done) override { stop_(std::move(done)); }

 private:
  CastModel& model_;
  Stop stop_;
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
