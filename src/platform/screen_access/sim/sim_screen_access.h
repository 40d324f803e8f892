#pragma once
// A permission whose answer the test sets.
#include "platform/screen_access/screen_access.h"

namespace pelorin::screen_access {

class SimScreenAccess final : public ScreenAccess {
 public:
  enum class State {
    granted,
    denied,
    // Denied until a request, which grants it at once.
    grantedOnRequest,
    // Denied until a request, which grants it from the next launch on.
    grantedOnNextLaunch,
  };

  explicit SimScreenAccess(State state = State::granted) : state_(state) {}

  bool preflight() const override;
  // Asks only once, as the system does.
  void request() override;

  // Test side.
  void setState(State state) { state_ = state; }
  State state() const { return state_; }
  int requests() const { return requests_; }
  // The application starts again: a grant promised for the next launch applies.
  void relaunch();

 private:
  State state_;
  int requests_ = 0;
  bool grantAtLaunch_ = false;
};

}  // namespace pelorin::screen_access
