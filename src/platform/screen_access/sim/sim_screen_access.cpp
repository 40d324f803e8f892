/*
 * Answers from a state the test sets: only the first request can lead to a grant, at once or,
 * through a flag, at relaunch().
 */
#include "platform/screen_access/sim/sim_screen_access.h"

namespace pelorin::screen_access {

bool SimScreenAccess::preflight() const { return state_ == State::granted; }

void SimScreenAccess::request() {
  ++requests_;
  if (requests_ > 1) return;
  if (state_ == State::grantedOnRequest) state_ = State::granted;
  if (state_ == State::grantedOnNextLaunch) grantAtLaunch_ = true;
}

void SimScreenAccess::relaunch() {
  if (grantAtLaunch_) state_ = State::granted;
  grantAtLaunch_ = false;
}

}  // namespace pelorin::screen_access
