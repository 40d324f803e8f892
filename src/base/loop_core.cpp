#include "base/loop_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace pelorin::base::detail {

namespace {

// A repeating timer never fires more often than this: a zero interval would
// otherwise keep the loop (or a virtual advance) at one instant forever.
constexpr Duration kMinimumInterval = std::chrono::milliseconds(1);

unsigned eventsFrom(short revents, unsigned wanted) {
  unsigned events = 0;
  if (revents & POLLIN) events |= MainQueue::kReadable;
  if (revents & POLLOUT) events |= MainQueue::kWritable;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) events |= MainQueue::kError;
  // A hang-up is also the end of the data: let the reader see it.
  if ((revents & POLLHUP) && (wanted & MainQueue::kReadable)) events |= MainQueue::kReadable;
  return events & (wanted | MainQueue::kError);
}

}  // namespace

LoopCore::LoopCore(std::function<TimePoint()> clock) : clock_(std::move(clock)) {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
}

LoopCore::~LoopCore() {
  discardAll();
  ::close(wakeFd_);
}

void LoopCore::discardAll() {
  // Moved out before they are destroyed: a destructor that cancels, unwatches
  // or posts then meets empty containers, and a round picks up what it added.
  while (true) {
    std::deque<Task> posted;
    {
      std::lock_guard lock(postedMutex_);
      posted.swap(posted_);
    }
    std::map<TimerId, Timer> timers;
    timers.swap(timers_);
    schedule_.clear();
    std::map<WatchId, Watch> watches;
    watches.swap(watches_);
    if (posted.empty() && timers.empty() && watches.empty()) return;
  }
}

void LoopCore::post(Task task) {
  {
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(task));
  }
  wake();
}

void LoopCore::wake() {
  std::uint64_t one = 1;
  // Fails only when the counter is saturated, which already means "awake".
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

bool LoopCore::hasPosted() const {
  std::lock_guard lock(postedMutex_);
  return !posted_.empty();
}

std::size_t LoopCore::runPosted() {
  std::size_t count;
  {
    std::lock_guard lock(postedMutex_);
    count = posted_.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    Task task;
    {
      std::lock_guard lock(postedMutex_);
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    if (task) task();
  }
  return count;
}

LoopCore::TimerId LoopCore::addTimer(Duration delay, Duration interval, Task task) {
  if (delay < Duration::zero()) delay = Duration::zero();
  if (interval != Duration::zero() && interval < kMinimumInterval) interval = kMinimumInterval;
  TimerId id = nextTimerId_++;
  TimePoint due = clock_() + delay;
  timers_.emplace(id, Timer{due, interval, std::make_shared<Task>(std::move(task))});
  schedule_.emplace(due, id);
  return id;
}

void LoopCore::cancel(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  schedule_.erase({it->second.due, id});
  timers_.erase(it);
}

std::optional<TimePoint> LoopCore::nextDue() const {
  if (schedule_.empty()) return std::nullopt;
  return schedule_.begin()->first;
}

bool LoopCore::fire(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  TimePoint due = it->second.due;
  Duration interval = it->second.interval;
  // The task stays alive while it runs even if it cancels its own timer.
  std::shared_ptr<Task> task = it->second.task;
  schedule_.erase({due, id});
  if (interval == Duration::zero()) timers_.erase(it);
  if (*task) (*task)();
  if (interval != Duration::zero()) {
    auto again = timers_.find(id);
    if (again != timers_.end() && again->second.task == task) {
      // Keep the cadence; after a stall, skip the missed ticks.
      TimePoint now = clock_();
      TimePoint next = due + interval;
      if (next <= now) next = now + interval;
      again->second.due = next;
      schedule_.emplace(next, id);
    }
  }
  return true;
}

bool LoopCore::fireNextDue() {
  if (schedule_.empty() || schedule_.begin()->first > clock_()) return false;
  return fire(schedule_.begin()->second);
}

std::size_t LoopCore::fireAllDue() {
  TimePoint now = clock_();
  std::vector<TimerId> due;
  for (const auto& [when, id] : schedule_) {
    if (when > now) break;
    due.push_back(id);
  }
  std::size_t count = 0;
  for (TimerId id : due) {
    auto it = timers_.find(id);
    // Cancelled or moved by an earlier task of this round.
    if (it == timers_.end() || it->second.due > now) continue;
    if (fire(id)) ++count;
  }
  return count;
}

LoopCore::WatchId LoopCore::watch(int fd, unsigned events, IoHandler handler) {
  WatchId id = nextWatchId_++;
  watches_.emplace(id, Watch{fd, events, false, std::make_shared<IoHandler>(std::move(handler))});
  return id;
}

void LoopCore::updateWatch(WatchId id, unsigned events) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  it->second.events = events;
  it->second.closed = false;
}

void LoopCore::unwatch(WatchId id) { watches_.erase(id); }

std::size_t LoopCore::pollOnce(std::optional<Duration> timeout) {
  std::vector<pollfd> fds;
  std::vector<WatchId> ids;
  fds.reserve(watches_.size() + 1);
  fds.push_back({wakeFd_, POLLIN, 0});
  for (const auto& [id, w] : watches_) {
    if (w.events == 0 || w.closed) continue;
    short wanted = 0;
    if (w.events & MainQueue::kReadable) wanted |= POLLIN;
    if (w.events & MainQueue::kWritable) wanted |= POLLOUT;
    fds.push_back({w.fd, wanted, 0});
    ids.push_back(id);
  }

  timespec ts{};
  timespec* limit = nullptr;
  if (timeout) {
    auto ns = std::max<std::int64_t>(0, timeout->count());
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    limit = &ts;
  }
  int ready = ::ppoll(fds.data(), fds.size(), limit, nullptr);
  if (ready <= 0) return 0;  // timeout, or EINTR: the caller loops anyway

  if (fds[0].revents) {
    std::uint64_t drained;
    [[maybe_unused]] auto got = ::read(wakeFd_, &drained, sizeof drained);
  }
  std::size_t count = 0;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    if (!fds[i].revents) continue;
    // An earlier handler of this round may have removed or changed it.
    auto it = watches_.find(ids[i - 1]);
    if (it == watches_.end() || it->second.fd != fds[i].fd || it->second.events == 0) continue;
    if (fds[i].revents & POLLNVAL) it->second.closed = true;
    unsigned events = eventsFrom(fds[i].revents, it->second.events);
    if (events == 0) continue;
    std::shared_ptr<IoHandler> handler = it->second.handler;
    if (*handler) (*handler)(events);
    ++count;
  }
  return count;
}

}  // namespace pelorin::base::detail
