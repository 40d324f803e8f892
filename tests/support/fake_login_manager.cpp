/*
 * Plays logind and a screen saver over D-Bus on two private buses, so a test can see which
 * inhibitors its subject takes and can announce sleep itself. One service thread runs both
 * connections, and the method handlers record calls into the shared State from within
 * sd_bus_process. The test's thread reads those records under the same mutex, or queues a sleep
 * signal and wakes the service thread through an eventfd. Both names are served before the thread
 * starts, and State's destructor joins it before closing anything.
 */
#include "support/fake_login_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/private_bus.h"

namespace pelorin::testing {
namespace {

const char* const kLoginPath = "/org/freedesktop/login1";
const char* const kLoginManager = "org.freedesktop.login1.Manager";
const char* const kScreenSaver = "org.freedesktop.ScreenSaver";

int onInhibit(sd_bus_message* call, void* userdata, sd_bus_error* error);
int onScreenSaverInhibit(sd_bus_message* call, void* userdata, sd_bus_error* error);
int onScreenSaverUnInhibit(sd_bus_message* call, void* userdata, sd_bus_error* error);

const sd_bus_vtable kLoginVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kScreenSaverVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", onScreenSaverInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", onScreenSaverUnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// A client connection that owns `name` and serves `vtable` at `path`.
sd_bus* serve(const std::string& address, const char* name, const char* path, const char* interface,
              const sd_bus_vtable* vtable, void* userdata, std::string& whyNot) {
  // Each step runs only if the one before it succeeded. The object is added before the name is
  // requested, so a client that sees the name also finds the object. With flags of 0 the request
  // fails, rather than queues, when the name is already owned.
  sd_bus* bus = nullptr;
  int result = sd_bus_new(&bus);
  if (result >= 0) result = sd_bus_set_address(bus, address.c_str());
  if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
  if (result >= 0) result = sd_bus_start(bus);
  if (result >= 0) result = sd_bus_add_object_vtable(bus, nullptr, path, interface, vtable, userdata);
  if (result >= 0) result = sd_bus_request_name(bus, name, 0);
  if (result < 0) {
    whyNot = std::string("cannot serve ") + name + ": " + std::strerror(-result);
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

bool hungUp(int fd) {
  // No events are asked for because poll reports POLLHUP and POLLERR regardless. A pipe's read end
  // hangs up only once every copy of the write end is closed, duplicates included.
  pollfd entry{fd, 0, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR));
}

}  // namespace

struct FakeLoginManager::State {
  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wakeUp();
    if (thread.joinable()) thread.join();
    // The connections close here, while both private buses still exist: as members, those are
    // destroyed after this body.
    for (sd_bus* bus : {login, screenSaver})
      if (bus) sd_bus_flush_close_unref(bus);
    for (const auto& held : inhibitors) ::close(held.readEnd);
    if (wake >= 0) ::close(wake);
  }

  void wakeUp() {
    const std::uint64_t one = 1;
    // The eventfd keeps its count until it is read, so a wake-up sent before the thread reaches
    // poll is not lost.
    [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
  }

  // The service thread: both buses and the commands of the test.
  void run() {
    while (true) {
      for (sd_bus** bus : {&login, &screenSaver}) {
        if (!*bus) continue;
        int result;
        // Runs until nothing is left, because messages sd-bus has already read no longer make the
        // socket readable and poll could sleep over them. The mutex must be free here, since the
        // handlers lock it.
        while ((result = sd_bus_process(*bus, nullptr)) > 0) {
        }
        if (result < 0) *bus = sd_bus_close_unref(*bus);  // its daemon went away
      }
      std::vector<bool> signals;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        signals.swap(sleepSignals);
      }
      for (bool starting : signals) {
        if (login) {
          sd_bus_emit_signal(login, kLoginPath, kLoginManager, "PrepareForSleep", "b", int(starting));
          sd_bus_flush(login);
        }
        // Counted only after the flush, which is what lets prepareForSleep promise its order. It
        // also counts when login is gone, or the caller would sit out its full time limit.
        std::lock_guard lock(mutex);
        ++signalsSent;
        sent.notify_all();
      }
      if (!signals.empty()) continue;

      std::vector<pollfd> entries{{wake, POLLIN, 0}};
      int timeoutMs = 1000;
      for (sd_bus* bus : {login, screenSaver}) {
        if (!bus) continue;
        entries.push_back({sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0});
        std::uint64_t due = 0;
        if (sd_bus_get_timeout(bus, &due) >= 0 && due != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
          // The due time is absolute, in microseconds of the monotonic clock. Rounding up keeps
          // poll from waking just too early: 1500 us left give (1500 + 999) / 1000 = 2 ms, and an
          // overdue time gives 0.
          timeoutMs = due <= nowUs ? 0 : std::min<int>(timeoutMs, int((due - nowUs + 999) / 1000));
        }
      }
      poll(entries.data(), entries.size(), timeoutMs);
      if (entries[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto read = ::read(wake, &count, sizeof count);
      }
    }
  }

  struct Held {
    Inhibitor inhibitor;
    int readEnd = -1;
  };

  std::unique_ptr<PrivateBus> systemBus;
  std::unique_ptr<PrivateBus> sessionBus;
  sd_bus* login = nullptr;
  sd_bus* screenSaver = nullptr;
  int wake = -1;
  std::thread thread;

  // Guards the records and flags below. The members above need no lock: they are set before the
  // thread starts, and from then on only that thread touches the two connections until it is
  // joined.
  mutable std::mutex mutex;
  bool stopping = false;
  std::vector<bool> sleepSignals;
  std::size_t signalsAsked = 0;
  std::size_t signalsSent = 0;
  std::condition_variable sent;
  std::vector<Held> inhibitors;
  std::vector<ScreenSaverInhibit> screenSaverInhibits;
  int unknownUnInhibits = 0;
  std::uint32_t nextCookie = 7001;
};

namespace {

int onInhibit(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* state = static_cast<FakeLoginManager::State*>(userdata);
  const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  int result = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
  if (result < 0) return result;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -errno;
  {
    std::lock_guard lock(state->mutex);
    // Recorded before the reply goes out, so a test whose client has its descriptor already finds
    // the entry. The strings are copied because they belong to the message.
    state->inhibitors.push_back({{what, who, why, mode, true}, ends[0]});
  }
  // The reply carries a copy of the write end; ours goes at once.
  result = sd_bus_reply_method_return(call, "h", ends[1]);
  ::close(ends[1]);
  return result;
}

int onScreenSaverInhibit(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* state = static_cast<FakeLoginManager::State*>(userdata);
  const char *application = nullptr, *reason = nullptr;
  const int result = sd_bus_message_read(call, "ss", &application, &reason);
  if (result < 0) return result;
  std::uint32_t cookie;
  {
    std::lock_guard lock(state->mutex);
    cookie = state->nextCookie++;
    state->screenSaverInhibits.push_back({application, reason, cookie, false});
  }
  return sd_bus_reply_method_return(call, "u", cookie);
}

int onScreenSaverUnInhibit(sd_bus_message* call, void* userdata, sd_bus_error*) {
  auto* state = static_cast<FakeLoginManager::State*>(userdata);
  std::uint32_t cookie = 0;
  const int result = sd_bus_message_read(call, "u", &cookie);
  if (result < 0) return result;
  {
    std::lock_guard lock(state->mutex);
    bool known = false;
    for (auto& inhibit : state->screenSaverInhibits) {
      // A cookie can be released once: a second UnInhibit for 7001 matches nothing here and counts
      // as unknown.
      if (inhibit.cookie == cookie && !inhibit.released) inhibit.released = known = true;
    }
    if (!known) ++state->unknownUnInhibits;
  }
  return sd_bus_reply_method_return(call, "");
}

}  // namespace

std::unique_ptr<FakeLoginManager> FakeLoginManager::start(std::string& whyNot, Options options) {
  std::unique_ptr<FakeLoginManager> manager(new FakeLoginManager);
  manager->state_ = std::make_unique<State>();
  State& state = *manager->state_;
  state.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state.wake < 0) {
    whyNot = "no eventfd";
    return nullptr;
  }
  if (!(state.systemBus = PrivateBus::start(whyNot)) || !(state.sessionBus = PrivateBus::start(whyNot)))
    return nullptr;
  if (options.loginManager &&
      !(state.login = serve(state.systemBus->address(), "org.freedesktop.login1", kLoginPath, kLoginManager,
                            kLoginVtable, &state, whyNot)))
    return nullptr;
  if (options.screenSaver &&
      !(state.screenSaver = serve(state.sessionBus->address(), kScreenSaver, "/org/freedesktop/ScreenSaver",
                                  kScreenSaver, kScreenSaverVtable, &state, whyNot)))
    return nullptr;
  // Started last, when nothing can fail any more. The reference stays valid because State lives on
  // the heap and does not move with the manager.
  state.thread = std::thread([&state] { state.run(); });
  return manager;
}

FakeLoginManager::~FakeLoginManager() = default;

const std::string& FakeLoginManager::systemBusAddress() const { return state_->systemBus->address(); }
const std::string& FakeLoginManager::sessionBusAddress() const { return state_->sessionBus->address(); }

std::vector<FakeLoginManager::Inhibitor> FakeLoginManager::inhibitors() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Inhibitor> result;
  for (auto& held : state_->inhibitors) {
    // Read ends stay open until the end, so a hang-up stays visible.
    held.inhibitor.open = held.inhibitor.open && !hungUp(held.readEnd);
    result.push_back(held.inhibitor);
  }
  return result;
}

int FakeLoginManager::openInhibitors(const std::string& what) const {
  int count = 0;
  // Compares the whole string, so an inhibitor of "sleep:idle" does not count as "sleep".
  for (const auto& inhibitor : inhibitors()) count += inhibitor.open && inhibitor.what == what;
  return count;
}

void FakeLoginManager::prepareForSleep(bool starting) {
  std::unique_lock lock(state_->mutex);
  state_->sleepSignals.push_back(starting);
  // A ticket number: the third call waits until three signals are counted, whoever asked for the
  // others. The wait releases the mutex, which the service thread needs to fetch the request, and
  // ends after 10 seconds at the latest.
  const std::size_t mine = ++state_->signalsAsked;
  state_->wakeUp();
  state_->sent.wait_for(lock, std::chrono::seconds(10), [&] { return state_->signalsSent >= mine; });
}

void FakeLoginManager::stopSystemBus() { state_->systemBus->stop(); }

std::vector<FakeLoginManager::ScreenSaverInhibit> FakeLoginManager::screenSaverInhibits() const {
  std::lock_guard lock(state_->mutex);
  return state_->screenSaverInhibits;
}

int FakeLoginManager::unknownUnInhibits() const {
  std::lock_guard lock(state_->mutex);
  return state_->unknownUnInhibits;
}

}  // namespace pelorin::testing
