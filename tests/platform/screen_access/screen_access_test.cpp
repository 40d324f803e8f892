/*
 * Checks when screen access counts as granted: on X11 at once, in the simulation by its state, the
 * first request and a relaunch. Every table row takes a fresh object through preflight, request,
 * preflight, relaunch and preflight, since the answers depend on that order.
 */
#include <gtest/gtest.h>

#include "platform/screen_access/sim/sim_screen_access.h"
#include "platform/screen_access/x11/x11_screen_access.h"

namespace pelorin::screen_access {
namespace {

TEST(X11ScreenAccess, IsAlwaysGranted) {
  X11ScreenAccess access;
  EXPECT_TRUE(access.preflight());
  access.request();
  EXPECT_TRUE(access.preflight());
}

TEST(SimScreenAccess, AnswersBeforeAndAfterTheOneRequest) {
  using State = SimScreenAccess::State;
  struct Case {
    State state;
    bool afterRequest;
    bool afterRelaunch;
  };
  for (const Case& c : std::vector<Case>{{State::granted, true, true},
                                         {State::denied, false, false},
                                         {State::grantedOnRequest, true, true},
                                         {State::grantedOnNextLaunch, false, true}}) {
    SimScreenAccess access(c.state);
    // Before the request only granted passes. grantedOnNextLaunch is the one state that still
    // answers false after the request and true after the relaunch.
    EXPECT_EQ(access.preflight(), c.state == State::granted);
    access.request();
    EXPECT_EQ(access.preflight(), c.afterRequest);
    access.relaunch();
    EXPECT_EQ(access.preflight(), c.afterRelaunch);
  }

  // Only the first request asks: a later one grants nothing.
  SimScreenAccess access(State::denied);
  access.request();
  access.setState(State::grantedOnRequest);
  access.request();
  EXPECT_FALSE(access.preflight());
  // The request without effect is counted too.
  EXPECT_EQ(access.requests(), 2);
}

}  // namespace
}  // namespace pelorin::screen_access
