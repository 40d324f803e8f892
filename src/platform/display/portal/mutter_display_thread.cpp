#include "platform/display/portal/mutter_display_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <utility>

namespace pelorin::platform {

std::unique_ptr<MutterDisplayThread> MutterDisplayThread::start(const std::string& busAddress, Published published,
                                                                 std::string& whyNot) {
  std::unique_ptr<MutterDisplayThread> self(new MutterDisplayThread);
  self->published_ = std::move(published);
  self->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (self->wake_ < 0) {
    whyNot = "no event descriptor for the display configuration thread";
    return nullptr;
  }
  std::promise<std::string> connected;
  auto outcome = connected.get_future();
  self->thread_ = std::thread([raw = self.get(), busAddress, &connected] {
    std::string why;
    auto config = MutterDisplayConfig::connect(busAddress, why);
    std::optional<MutterDisplayState> first = config ? config->read() : std::nullopt;
    if (config && !first) why = "no GNOME display configuration on the session bus";
    if (first) {
      std::lock_guard lock(raw->mutex_);
      raw->state_ = std::make_shared<const MutterDisplayState>(std::move(*first));
    }
    const bool ok = why.empty();
    connected.set_value(why);
    if (ok) raw->run(std::move(config));
  });
  whyNot = outcome.get();
  if (!whyNot.empty()) {
    self->thread_.join();
    return nullptr;
  }
  return self;
}

MutterDisplayThread::~MutterDisplayThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (wake_ >= 0) eventfd_write(wake_, 1);
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) close(wake_);
}

std::shared_ptr<const MutterDisplayState> MutterDisplayThread::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void MutterDisplayThread::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      jobs_.push_back(std::move(job));
      eventfd_write(wake_, 1);
      return;
    }
  }
  job.fail();
}

void MutterDisplayThread::end() {
  std::deque<Job> jobs;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job.fail();
}

void MutterDisplayThread::apply(Builder build, Answer answer) {
  Job job;
  job.fail = [answer] { answer(false, "the display configuration thread has ended"); };
  job.run = [this, build = std::move(build), answer = std::move(answer)](MutterDisplayConfig& config) {
    // Built on a fresh read: mutter refuses a layout made on an old serial.
    auto state = config.read();
    if (!state) {
      answer(false, "the display configuration could not be read");
      return;
    }
    auto layout = build(*state);
    if (!layout) {
      answer(true, {});
      return;
    }
    std::string whyNot;
    const bool applied = config.apply(state->serial, *layout, whyNot);
    // The answer's reader finds the layout it asked for.
    if (applied) {
      if (auto now = config.read()) publish(std::move(*now));
    }
    answer(applied, whyNot);
  };
  post(std::move(job));
}

bool MutterDisplayThread::waitFor(const std::function<bool(const MutterDisplayState&)>& done,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return state_ && done(*state_); });
}

void MutterDisplayThread::publish(MutterDisplayState state) {
  {
    std::lock_guard lock(mutex_);
    state_ = std::make_shared<const MutterDisplayState>(std::move(state));
  }
  changed_.notify_all();
  if (published_) published_();
}

void MutterDisplayThread::run(std::unique_ptr<MutterDisplayConfig> config) {
  bool busOpen = true;
  for (;;) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job.run(*config);
    // A call's wait for its reply queues what else arrives (a later
    // MonitorsChanged among it) where poll does not see it: the queue is
    // emptied again after each read, or that change would wait for the
    // next message to be noticed.
    while (config->process()) {
      if (auto state = config->read()) publish(std::move(*state));
    }
    // A bus the compositor hung up is not watched any more: jobs still get
    // their (failed) answers.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {config->fd(), static_cast<short>(config->events()), 0}};
    const nfds_t watched = busOpen ? 2 : 1;
    if (poll(fds, watched, -1) < 0 && errno != EINTR) {
      // Nothing can wake this thread any more: whoever waits for it hears so.
      end();
      return;
    }
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL)) busOpen = false;
    if (fds[0].revents & POLLIN) {
      eventfd_t ignored;
      eventfd_read(wake_, &ignored);
    }
  }
}

}  // namespace pelorin::platform
