/*
 * Checks the adapter that lets Avahi's poll interface run its timeouts and descriptor watches on
 * the main queue. The tests call the function table the way Avahi would, passing plain callbacks
 * and a userdata pointer to a record they read afterwards. Time passes only when the virtual queue
 * is advanced, and pipes supply the input for the watches. The cases include callbacks that renew
 * or free their own object, and objects still registered when the adapter is destroyed.
 */
#include "platform/dnssd/avahi/main_queue_avahi_poll.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "base/virtual_main_queue.h"

namespace pelorin::dnssd {
namespace {

using namespace std::chrono_literals;

// Avahi's timeouts take an absolute wall-clock time, not a delay. Microseconds past a full second
// are carried over: 900,000 plus 200 ms gives 1,100,000, so one more second and 100,000
// microseconds.
timeval wallClockIn(std::chrono::milliseconds delay) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const auto micros = std::int64_t(now.tv_usec) + std::chrono::microseconds(delay).count();
  return timeval{now.tv_sec + time_t(micros / 1'000'000), suseconds_t(micros % 1'000'000)};
}

struct Fired {
  std::vector<int> order;
  const AvahiPoll* api = nullptr;
  AvahiTimeout* renew = nullptr;
};

TEST(MainQueueAvahiPollTest, TimeoutsFollowTheQueueClock) {
  base::VirtualMainQueue queue;
  MainQueueAvahiPoll poll(queue);
  const AvahiPoll* api = poll.api();
  Fired fired;
  auto callback = [](AvahiTimeout*, void* userdata) { static_cast<Fired*>(userdata)->order.push_back(1); };
  auto second = [](AvahiTimeout* timeout, void* userdata) {
    auto* record = static_cast<Fired*>(userdata);
    record->order.push_back(2);
    // Renewed from inside its own callback.
    if (record->order.size() < 3) {
      const timeval again = wallClockIn(1000ms);
      record->api->timeout_update(timeout, &again);
    }
  };
  fired.api = api;
  const timeval inFive = wallClockIn(5000ms);
  const timeval inTwo = wallClockIn(2000ms);
  AvahiTimeout* first = api->timeout_new(api, &inFive, callback, &fired);
  AvahiTimeout* other = api->timeout_new(api, &inTwo, second, &fired);
  // A null time makes a timeout that is not armed. It must stay silent even through the 60 seconds
  // below, yet it still has to be freed.
  AvahiTimeout* disabled = api->timeout_new(api, nullptr, callback, &fired);

  // The steps stop 100 ms before and after each deadline, which leaves room for the little real
  // time that passes while the wall-clock times are computed.
  queue.advance(1900ms);
  EXPECT_TRUE(fired.order.empty());
  queue.advance(200ms);
  EXPECT_EQ(fired.order, std::vector<int>{2});
  queue.advance(1000ms);
  EXPECT_EQ(fired.order, (std::vector<int>{2, 2}));
  // The renewed timeout would be due about 4 seconds in. Advancing to 4.9 seconds shows that
  // freeing cancelled it, and the next step reaches the one due at 5.
  api->timeout_free(other);
  queue.advance(1800ms);
  EXPECT_EQ(fired.order, (std::vector<int>{2, 2}));
  queue.advance(200ms);
  EXPECT_EQ(fired.order, (std::vector<int>{2, 2, 1}));
  queue.advance(60s);
  EXPECT_EQ(fired.order.size(), 3u);
  api->timeout_free(first);
  api->timeout_free(disabled);
  EXPECT_EQ(queue.pendingTimers(), 0u);
}

struct WatchRecord {
  const AvahiPoll* api = nullptr;
  std::vector<AvahiWatchEvent> events;
  bool freeInside = false;
};

TEST(MainQueueAvahiPollTest, WatchesReportEventsAndMayFreeThemselves) {
  base::VirtualMainQueue queue;
  MainQueueAvahiPoll poll(queue);
  const AvahiPoll* api = poll.api();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  WatchRecord record{api};
  auto callback = [](AvahiWatch* watch, int fd, AvahiWatchEvent event, void* userdata) {
    auto* self = static_cast<WatchRecord*>(userdata);
    EXPECT_EQ(self->api->watch_get_events(watch), event);
    self->events.push_back(event);
    char byte;
    // The byte has to be read here: left in the pipe, it would keep the descriptor readable and
    // the watch would report it again.
    EXPECT_EQ(read(fd, &byte, 1), 1);
    if (self->freeInside) self->api->watch_free(watch);
  };
  AvahiWatch* watch = api->watch_new(api, fds[0], AVAHI_WATCH_IN, callback, &record);
  queue.runUntilIdle();
  EXPECT_TRUE(record.events.empty());

  ASSERT_EQ(write(fds[1], "a", 1), 1);
  queue.runUntilIdle();
  ASSERT_EQ(record.events.size(), 1u);
  EXPECT_TRUE(record.events[0] & AVAHI_WATCH_IN);

  // Not asked for input: nothing is reported.
  api->watch_update(watch, AvahiWatchEvent(0));
  ASSERT_EQ(write(fds[1], "b", 1), 1);
  queue.runUntilIdle();
  EXPECT_EQ(record.events.size(), 1u);

  // The "b" written while input was not asked for is still in the pipe, so asking again reports it
  // without a new write. This time the callback frees its own watch, and the later "c" must go
  // unreported.
  api->watch_update(watch, AVAHI_WATCH_IN);
  record.freeInside = true;
  queue.runUntilIdle();
  EXPECT_EQ(record.events.size(), 2u);
  ASSERT_EQ(write(fds[1], "c", 1), 1);
  queue.runUntilIdle();
  EXPECT_EQ(record.events.size(), 2u);
  close(fds[0]);
  close(fds[1]);
}

TEST(MainQueueAvahiPollTest, DestructionReleasesWhatAvahiLeft) {
  base::VirtualMainQueue queue;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int calls = 0;
  {
    // The inner scope destroys the adapter while a timeout and a watch are still registered.
    MainQueueAvahiPoll poll(queue);
    const AvahiPoll* api = poll.api();
    const timeval soon = wallClockIn(10ms);
    api->timeout_new(api, &soon, [](AvahiTimeout*, void* calls) { ++*static_cast<int*>(calls); }, &calls);
    api->watch_new(api, fds[0], AVAHI_WATCH_IN, [](AvahiWatch*, int, AvahiWatchEvent, void* calls) {
      ++*static_cast<int*>(calls);
    }, &calls);
  }
  // Both would now have cause to fire: the pipe has input and the clock passes the 10 ms deadline.
  // The pipe stays open across the destruction and is closed by the test.
  ASSERT_EQ(write(fds[1], "a", 1), 1);
  queue.runUntilIdle();
  queue.advance(1s);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(queue.pendingTimers(), 0u);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace pelorin::dnssd
