/*
 * Keeps the fake time as one atomic tick count that all callers in the process share.
 */
#include "sender/native/streaming/testing/fake_clock.h"

namespace pelo::streaming {

namespace {
std::atomic<Clock::rep> fake_now{FakeClock::kStart.time_since_epoch().count()};
}  // namespace

Clock::time_point FakeClock::now() { return Clock::time_point(Clock::duration(fake_now.load())); }

void FakeClock::SetNow(Clock::time_point now) { fake_now.store(now.time_since_epoch().count()); }

// A single atomic addition, so concurrent advances all count.
void FakeClock::Advance(Clock::duration by) { fake_now.fetch_add(by.count()); }

}  // namespace pelo::streaming
