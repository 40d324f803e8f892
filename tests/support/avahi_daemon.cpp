/*
 * Runs a real avahi-daemon for tests, apart from the one the machine may have. start() checks for
 * tools and root, sets up a private system bus, clears old network namespaces, then launches the
 * daemon in a namespace of its own and polls it over the bus until it is ready. Publishers are
 * separate processes that find the daemon through the same bus address. Each process is owned by a
 * BackgroundProcess, whose destructor stops and reaps it.
 */
#include "support/avahi_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>

#include "support/private_bus.h"
#include "support/process.h"

namespace pelorin::testing {
namespace {

// The full name is this prefix, the process id and a counter, such as "pelorin-avahi-4711-0". The
// cleanup depends on that form: atoi() reads 4711 and stops at the hyphen.
const char* const kNamespacePrefix = "pelorin-avahi-";

bool hasProgram(const char* name) {
  return runProcess({"sh", "-c", std::string("command -v ") + name}).exitCode == 0;
}

// Namespaces left behind by runs that died: their process is gone.
void removeStaleNamespaces() {
  // With an error code, a missing /run/netns gives an empty loop instead of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(kNamespacePrefix)) continue;
    const pid_t owner = pid_t(std::atoi(name.c_str() + std::strlen(kNamespacePrefix)));
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as a lack of
    // permission, still means that it does, so its namespace is left alone. This also spares the
    // namespaces of the running process.
    if (owner > 0 && (kill(owner, 0) == 0 || errno != ESRCH)) continue;
    auto pids = runProcess({"ip", "netns", "pids", name}).output;
    for (std::size_t start = 0; start < pids.size();) {
      const auto end = pids.find('\n', start);
      const pid_t pid = pid_t(std::atoi(pids.substr(start, end - start).c_str()));
      // An empty line reads as 0, and kill(0, ...) would hit the caller's own process group.
      if (pid > 0) kill(pid, SIGKILL);
      start = end == std::string::npos ? pids.size() : end + 1;
    }
    runProcess({"ip", "netns", "del", name});
  }
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork so the child can tell whether its parent is still there.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Makes the kernel kill the child when the thread that forked it ends, and stays in force
    // across exec. A parent that died before this call would go unnoticed, hence the check that
    // follows.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    // The descriptors opened here close on exec, while the copies made by dup2 do not carry that
    // flag and stay open as standard output, error and input.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (null >= 0) dup2(null, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() { stop(); }

// Also reaps a child that has ended. Setting pid_ to -1 then keeps stop() from signalling an id
// the system may have given to another process.
bool BackgroundProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void BackgroundProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // A process frozen by SIGSTOP does not act on SIGTERM until it is continued, so stopping it
  // takes the full 5 s and ends with SIGKILL, which works on stopped processes too.
  if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool usePrivateSystemBus(std::string& whyNot) {
  // Lives until the process ends.
  static std::unique_ptr<PrivateBus> bus;
  if (bus) return bus->running();
  if (!hasProgram("dbus-send")) {
    whyNot = "dbus-send is not installed";
    return false;
  }
  bus = PrivateBus::start(whyNot);
  if (!bus) return false;
  // Child processes inherit this, so it has to be set before the daemon, dbus-send or a publisher
  // is started.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
  return true;
}

std::unique_ptr<AvahiDaemon> AvahiDaemon::start(std::string& whyNot, int cacheEntriesMax) {
  for (const char* program : {"ip", "unshare", "avahi-daemon", "avahi-publish"}) {
    if (!hasProgram(program)) {
      whyNot = std::string(program) + " is not installed";
      return nullptr;
    }
  }
  if (geteuid() != 0) {
    whyNot = "network namespaces need root";
    return nullptr;
  }
  if (!usePrivateSystemBus(whyNot)) return nullptr;
  removeStaleNamespaces();

  // From here on a failed step just returns: the destructor stops whatever runs and deletes the
  // namespace.
  std::unique_ptr<AvahiDaemon> daemon(new AvahiDaemon);
  const auto& dir = daemon->dir_.path();
  chmod(dir.c_str(), 0755);
  static std::atomic<int> counter{0};
  daemon->netns_ = kNamespacePrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
  std::ofstream(dir / "avahi-daemon.conf")
      << "[server]\nuse-ipv4=yes\nuse-ipv6=no\n"
      << (cacheEntriesMax > 0 ? "cache-entries-max=" + std::to_string(cacheEntriesMax) + "\n" : "")
      << "[wide-area]\nenable-wide-area=no\n"
         "[publish]\npublish-workstation=no\npublish-hinfo=no\n";
  // Loopback is down in a new network namespace and has to be brought up before the daemon can use
  // it.
  if (runProcess({"ip", "netns", "add", daemon->netns_}).exitCode != 0 ||
      runProcess({"ip", "-n", daemon->netns_, "link", "set", "lo", "up"}).exitCode != 0) {
    whyNot = "could not create a network namespace";
    return nullptr;
  }
  // Its own /run keeps the pid file and socket apart from any other daemon.
  daemon->daemon_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"ip", "netns", "exec", daemon->netns_, "unshare", "--mount", "sh", "-c",
                               "mount -t tmpfs tmpfs /run && mkdir /run/avahi-daemon && exec avahi-daemon "
                               "--no-chroot --no-drop-root --no-rlimits -f \"$0\"",
                               (dir / "avahi-daemon.conf").string()},
      dir / "avahi.log");
  // While the daemon is not on the bus yet, dbus-send fails and its output lacks the expected
  // state, so the poll simply tries again.
  const bool ready = waitUntil([&] {
    auto reply = runProcess({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.Avahi", "/",
                             "org.freedesktop.Avahi.Server.GetState"});
    return reply.output.find("int32 2") != std::string::npos;
  });
  if (!ready) {
    std::ifstream log(dir / "avahi.log");
    whyNot = "avahi-daemon did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
    return nullptr;
  }
  return daemon;
}

AvahiDaemon::~AvahiDaemon() {
  // Reset by hand because members are destroyed only after this body, and the daemon should be
  // gone before its namespace is deleted.
  daemon_.reset();
  if (!netns_.empty()) runProcess({"ip", "netns", "del", netns_});
}

void AvahiDaemon::stopDaemon() { daemon_.reset(); }

// "ip netns exec", "unshare" and "sh -c exec" each replace themselves: the
// process started is the daemon.
void AvahiDaemon::freeze() {
  if (daemon_) kill(daemon_->pid(), SIGSTOP);
}

void AvahiDaemon::thaw() {
  if (daemon_) kill(daemon_->pid(), SIGCONT);
}

// Each publisher logs to its own numbered file. The caller owns the result, and destroying it ends
// the publisher and with it the published entry.
std::unique_ptr<BackgroundProcess> AvahiDaemon::publish(std::vector<std::string> argv) {
  auto log = dir_ / ("publish-" + std::to_string(published_++) + ".log");
  return std::make_unique<BackgroundProcess>(argv, log);
}

std::unique_ptr<BackgroundProcess> AvahiDaemon::publishService(const std::string& name, const std::string& type,
                                                               int port, const std::vector<std::string>& txt,
                                                               const std::optional<std::string>& host) {
  std::vector<std::string> argv{"avahi-publish", "-s"};
  if (host) {
    argv.push_back("-H");
    argv.push_back(*host);
  }
  argv.insert(argv.end(), {name, type, std::to_string(port)});
  argv.insert(argv.end(), txt.begin(), txt.end());
  return publish(std::move(argv));
}

// -R leaves out the reverse entry, so several host names can be published for one address.
std::unique_ptr<BackgroundProcess> AvahiDaemon::publishAddress(const std::string& host, const std::string& address) {
  return publish({"avahi-publish", "-a", "-R", host, address});
}

}  // namespace pelorin::testing
