/*
 * Starts the application on the main window's first showing and refreshes the capture sources on
 * later showings and activations, with one flag and the last reported state deciding which
 * applies.
 */
#include "app/app_start.h"

#include <json/value.h>

#include "base/task.h"
#include "model/cast_model.h"

namespace pelorin::app {

bool ModelQuitSession::busy() const { return model_.busy(); }
bool ModelQuitSession::stopping() const { return model_.stopping(); }

void ModelQuitSession::stop(std::function<void()> done) {
  base::Handle<> stopped = base::spawn(queue_, model_.stop());
  stopped.onDone(std::move(done));
}

void AppStart::mainWindowShown() {
  CastModel& model = setup_.model;
  setup_.quit.setSession(&setup_.session);

  if (!didStart_) {
    // Set before anything starts, so a showing caused by the smoke run itself does not start it
    // twice.
    didStart_ = true;
    if (setup_.smoke) {
      if (setup_.smokeRun) setup_.smokeRun();
      return;
    }
    model.discovery().start();
    if (setup_.startUpdates) setup_.startUpdates();
    if (setup_.warmUpPointer) setup_.warmUpPointer();
    Json::Value payload(Json::objectValue);
    payload["screenAccess"] = model.permitted();
    setup_.telemetry.signal("App.launched", payload, std::nullopt);
  }

  // Every showing, the first included.
  if (model.permitted() && !setup_.smoke) model.refreshSources();
}

void AppStart::applicationStateChanged(bool active) {
  // Needs a known inactive state before: the reports true, false, true refresh once, at the last
  // one.
  const bool activation = active && active_.has_value() && !*active_;
  active_ = active;
  // The refresh re-reads the permission itself.
  if (activation && !setup_.smoke) setup_.model.refreshSources();
}

}  // namespace pelorin::app
