#pragma once
// Waiting for an event that a real peer brings (a daemon, an X server, a
// compositor, a thread of the code under test): in real time, with one
// limit, never a count of rounds, and a failure that names the event.
//
// The limit is the test's own: its CTest time-out (pelorin_add_test gives it
// to the test as PELORIN_TEST_TIMEOUT) less a reserve to report in. However
// slow the machine and however many waits a test makes, a wait that ends
// without its event fails with the event's name, before CTest kills the test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace pelorin::testing {

// Calls `step` (serves a queue, moves a virtual clock, paints) until
// `happened` holds or the test's time is up. A failure reads "<event> did
// not come within N s".
::testing::AssertionResult waitForEvent(std::string_view event, const std::function<bool()>& happened,
                                        const std::function<void()>& step = {});

// "the event awaited at FILE:LINE": the name of an event for the serving
// helpers of fixtures, whose callers give the condition only (the
// assertion around the call prints it).
std::string eventAwaitedAt(const std::source_location& where);

// When the waits of this test give up.
std::chrono::steady_clock::time_point testDeadline();

}  // namespace pelorin::testing
