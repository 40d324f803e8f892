/*
 * Holds sleep and idle inhibitors through asynchronous D-Bus calls: requests return at once and
 * their replies fill in state later on the main queue. Core owns the bus connections and the sleep
 * state, and replies and queued tasks reach it through weak pointers. A sleep signal queues the
 * will-sleep handler, whose `done` closes the delay inhibitor; the wake signal queues the did-wake
 * handler and then a new request. Activities keep their own descriptor and cookie, and can outlive
 * the LogindPower that made them.
 */
#include "platform/power/logind/logind_power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "base/log.h"
#include "platform/power/logind/bus_connection.h"

namespace pelorin::power {
namespace {

const char* const kLogin = "org.freedesktop.login1";
const char* const kLoginPath = "/org/freedesktop/login1";
const char* const kLoginManager = "org.freedesktop.login1.Manager";
const char* const kScreenSaver = "org.freedesktop.ScreenSaver";
const char* const kScreenSaverPath = "/org/freedesktop/ScreenSaver";
const char* const kWho = "Orvanta";
// Shown by the system's inhibitor lists while we hold sleep back.
const char* const kSleepWhy = "Arrêt de la diffusion avant la veille";

// The descriptor of an Inhibit reply, ours to close; -1 when there is none.
int inhibitorDescriptor(sd_bus_message* reply) {
  int fd = -1;
  // The descriptor read from the message is borrowed, so it is duplicated. The minimum of 3 keeps
  // the copy off the standard streams even when 0 to 2 are free, and close-on-exec keeps an
  // executed child from holding the inhibitor open. A failed duplication also gives -1.
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "h", &fd) < 0) return -1;
  // The message closes its own copy when it is freed.
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool nameHasNoOwner(const std::string& error) {
  return error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

// weak_from_this() works once a shared_ptr owns the object, so the buses are opened by connect(),
// after make_shared, and not in the constructor, where the weak pointers would be empty.
struct LogindPower::Core : std::enable_shared_from_this<Core> {
  explicit Core(base::MainQueue& queue) : queue(queue) {}

  void connect(const Buses& buses);
  void shutdown();
  void takeDelay();
  void releaseDelay();
  void prepareForSleep(bool starting);
  void letGo(std::uint64_t round);
  void inhibitFailed(const char* what, sd_bus_message* reply);
  void unInhibit(std::uint32_t cookie);

  base::MainQueue& queue;
  std::unique_ptr<BusConnection> system;
  std::unique_ptr<BusConnection> session;
  bool logindMissing = false;
  std::set<std::string> failuresLogged;
  SleepHandlers handlers;
  int delayFd = -1;
  bool delayPending = false;
  bool asleep = false;
  // Tells a sleep's `done` from that of an earlier one.
  std::uint64_t sleepRound = 0;
};

namespace {

// What an activity holds; the Inhibit replies fill it in when they come.
struct Held {
  int fd = -1;
  std::optional<std::uint32_t> cookie;
};

// Holds the lasting strong reference to Held. The reply handlers keep weak ones, so an expired
// pointer tells them the activity has ended and the grant must be given back.
class LogindActivity final : public Activity {
 public:
  LogindActivity(std::shared_ptr<Held> held, std::weak_ptr<LogindPower::Core> core)
      : held_(std::move(held)), core_(std::move(core)) {}
  ~LogindActivity() override {
    // Closing the descriptor is enough to end the idle inhibitor, even after Core is gone; the
    // cookie needs a call on Core's session bus.
    if (held_->fd >= 0) ::close(held_->fd);
    if (auto core = core_.lock(); core && held_->cookie) core->unInhibit(*held_->cookie);
  }

 private:
  std::shared_ptr<Held> held_;
  std::weak_ptr<LogindPower::Core> core_;
};

}  // namespace

void LogindPower::Core::connect(const Buses& buses) {
  std::string problems;
  std::string error;
  if (!buses.system) {
    problems = "pas de bus système";
  } else if (!(system = BusConnection::open(queue, *buses.system, error))) {
    problems = "bus système injoignable (" + error + ")";
  }
  if (buses.session && !(session = BusConnection::open(queue, *buses.session, error))) {
    problems += (problems.empty() ? "" : ", ") + std::string("bus de session injoignable (") + error + ")";
  }
  if (!problems.empty()) base::log("Orvanta énergie : " + base::sanitizedForLog(problems) + " : " +
                                   (system ? "pas d’inhibition de l’économiseur d’écran"
                                           : "ni inhibiteur logind ni préavis de veille"));
  std::weak_ptr<Core> weak = weak_from_this();
  if (system) {
    system->matchSignal(kLogin, kLoginPath, kLoginManager, "PrepareForSleep", [weak](sd_bus_message* signal) {
      // sd-bus writes a "b" value as an int; a bool here would be too small for it.
      int starting = 0;
      if (sd_bus_message_read(signal, "b", &starting) < 0) return;
      if (auto core = weak.lock()) core->prepareForSleep(starting != 0);
    });
    // BusConnection moves this handler out of itself before calling it, so resetting `system` here
    // can destroy the connection without destroying the running lambda.
    system->setClosedHandler([weak] {
      auto core = weak.lock();
      if (!core) return;
      base::log("Orvanta énergie : bus système perdu : plus d’inhibiteur ni de préavis de veille");
      core->releaseDelay();
      core->system.reset();
    });
  }
  if (session) {
    session->setClosedHandler([weak] {
      if (auto core = weak.lock()) core->session.reset();
    });
  }
}

void LogindPower::Core::shutdown() {
  handlers = {};
  releaseDelay();
  system.reset();
  session.reset();
}

void LogindPower::Core::takeDelay() {
  // Repeated calls do nothing while an inhibitor is held or requested. During a sleep none is
  // requested either; the task queued at the wake asks again.
  if (!system || logindMissing || !handlers.willSleep || asleep || delayFd >= 0 || delayPending) return;
  std::weak_ptr<Core> weak = weak_from_this();
  delayPending = system->call(
      kLogin, kLoginPath, kLoginManager, "Inhibit",
      [weak](sd_bus_message* reply) {
        const int fd = inhibitorDescriptor(reply);
        auto core = weak.lock();
        if (core) core->delayPending = false;
        if (fd < 0) {
          if (core) core->inhibitFailed("sleep", reply);
          return;
        }
        // Still wanted: the handlers may have gone, or sleep begun, meanwhile.
        if (core && core->system && core->handlers.willSleep && !core->asleep && core->delayFd < 0) {
          core->delayFd = fd;
        } else {
          ::close(fd);
        }
      },
      "ssss", "sleep", kWho, kSleepWhy, "delay");
}

void LogindPower::Core::releaseDelay() {
  if (delayFd >= 0) ::close(delayFd);
  delayFd = -1;
}

void LogindPower::Core::prepareForSleep(bool starting) {
  std::weak_ptr<Core> weak = weak_from_this();
  if (starting) {
    if (asleep) return;
    asleep = true;
    const std::uint64_t round = ++sleepRound;
    // Queued because this runs inside sd-bus's dispatching. If the wake signal comes before the
    // task runs, the round has moved on and the will-sleep handler is skipped.
    queue.post([weak, round] {
      auto core = weak.lock();
      if (!core || core->sleepRound != round) return;
      auto willSleep = core->handlers.willSleep;
      if (!willSleep) {
        core->releaseDelay();
        return;
      }
      willSleep([weak, round] {
        auto core = weak.lock();
        if (!core) return;
        // `done` may be called on another thread, but the sleep state is used on the queue's, so
        // letGo() is posted there.
        if (core->queue.isCurrent()) {
          core->letGo(round);
        } else {
          core->queue.post([weak, round] {
            if (auto core = weak.lock()) core->letGo(round);
          });
        }
      });
    });
    return;
  }
  // Awake: a teardown still running has nothing left to hold sleep for.
  asleep = false;
  ++sleepRound;
  releaseDelay();
  queue.post([weak] {
    auto core = weak.lock();
    if (!core) return;
    if (auto didWake = core->handlers.didWake) didWake();
    // Comes after didWake so that it sees handlers changed by that call; it asks for nothing if
    // another sleep has begun.
    core->takeDelay();
  });
}

// A late `done` must not release a newer sleep's inhibitor. Say the first sleep is round 1: waking
// makes it 2 and the next sleep 3, so a `done` kept from round 1 matches neither.
void LogindPower::Core::letGo(std::uint64_t round) {
  if (round == sleepRound && asleep) releaseDelay();
}

void LogindPower::Core::inhibitFailed(const char* what, sd_bus_message* reply) {
  const std::string name = errorName(reply);
  if (nameHasNoOwner(name)) {
    if (logindMissing) return;
    // This stays set, so later Inhibit calls to logind are skipped, for sleep and for activities
    // alike, and the message is logged once.
    logindMissing = true;
    base::log("Orvanta énergie : pas de gestionnaire de session (logind) sur le bus système : "
              "ni inhibiteur logind ni préavis de veille");
    return;
  }
  if (!failuresLogged.insert(what).second) return;
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  base::log("Orvanta énergie : inhibiteur « " + std::string(what) + " » refusé (" +
            base::sanitizedForLog(name + (error && error->message ? std::string(" : ") + error->message : "")) +
            ")");
}

void LogindPower::Core::unInhibit(std::uint32_t cookie) {
  if (session)
    session->call(kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", [](sd_bus_message*) {}, "u", cookie);
}

LogindPower::Buses LogindPower::Buses::fromEnvironment() {
  Buses buses;
  const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  buses.system = system && *system ? system : "unix:path=/run/dbus/system_bus_socket";
  if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS"); session && *session) buses.session = session;
  return buses;
}

LogindPower::LogindPower(base::MainQueue& queue, const Buses& buses) : core_(std::make_shared<Core>(queue)) {
  core_->connect(buses);
}

LogindPower::~LogindPower() { core_->shutdown(); }

std::unique_ptr<Activity> LogindPower::beginActivity(const std::string& reason) {
  auto held = std::make_shared<Held>();
  std::weak_ptr<Held> weakHeld = held;
  std::weak_ptr<Core> weak = core_;
  if (core_->system && !core_->logindMissing) {
    core_->system->call(
        kLogin, kLoginPath, kLoginManager, "Inhibit",
        [weakHeld, weak](sd_bus_message* reply) {
          const int fd = inhibitorDescriptor(reply);
          if (fd < 0) {
            if (auto core = weak.lock()) core->inhibitFailed("idle", reply);
          } else if (auto held = weakHeld.lock()) {
            held->fd = fd;
          } else {
            ::close(fd);  // the activity ended before the answer
          }
        },
        "ssss", "idle", kWho, reason.c_str(), "block");
  }
  if (core_->session) {
    core_->session->call(
        kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit",
        [weakHeld, weak](sd_bus_message* reply) {
          std::uint32_t cookie = 0;
          // No screen saver on this desktop: nothing to hold.
          if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &cookie) < 0) return;
          // If the activity ended before the answer, the cookie goes straight back: with cookie 7
          // and no Held left, UnInhibit is sent with 7.
          if (auto held = weakHeld.lock()) {
            held->cookie = cookie;
          } else if (auto core = weak.lock()) {
            core->unInhibit(cookie);
          }
        },
        "ss", kWho, reason.c_str());
  }
  return std::make_unique<LogindActivity>(std::move(held), core_);
}

void LogindPower::setSleepHandlers(SleepHandlers handlers) {
  core_->handlers = std::move(handlers);
  // Clearing the handler while a request is in flight is settled by the reply, which closes its
  // descriptor when willSleep is empty. A handler set during a sleep gets its inhibitor after the
  // wake.
  if (core_->handlers.willSleep) {
    core_->takeDelay();
  } else {
    core_->releaseDelay();
  }
}

std::unique_ptr<Power> makeSystemPower(base::MainQueue& queue) {
  return std::make_unique<LogindPower>(queue, LogindPower::Buses::fromEnvironment());
}

}  // namespace pelorin::power
