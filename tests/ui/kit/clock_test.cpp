#include "ui/kit/clock.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <ctime>

#include "kit_fixture.h"

namespace pelorin::kit {
namespace {

// The system clock: wall time from 2001-01-01 and Qt timers that run on the
// event loop. Waits for the events themselves, never for a stretch of time.
TEST(SystemKitClockTest, ReferenceDateAndTimers) {
  testing::offscreenApplication();
  setKitClock(nullptr);
  KitClock& clock = kitClock();
  EXPECT_NEAR(clock.referenceSeconds(), static_cast<double>(std::time(nullptr)) - 978307200, 5);

  int fired = 0, cancelled = 0;
  const KitClock::TimerId kept = clock.after(0, [&] { ++fired; });
  const KitClock::TimerId dropped = clock.after(0, [&] { ++cancelled; });
  EXPECT_NE(kept, dropped);
  clock.cancel(dropped);
  clock.cancel(12345);  // unknown: ignored
  QDeadlineTimer deadline(10000);
  while (fired == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled, 0);

  {  // A timer that goes away with its owner never fires.
    KitTimer timer;
    timer.start(0, [&] { ++cancelled; });
    EXPECT_TRUE(timer.pending());
  }
  int last = 0;
  clock.after(0, [&] { ++last; });
  deadline = QDeadlineTimer(10000);
  while (last == 0 && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(cancelled, 0);
}

}  // namespace
}  // namespace pelorin::kit
