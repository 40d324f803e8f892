#pragma once
// The screen-capture access probe and the relaunch. A fresh launch's answer
// comes from our own executable started with "--probe-screen-access", which
// main() answers before anything else.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/main_queue.h"

namespace pelorin::app {

inline constexpr char kProbeOption[] = "--probe-screen-access";

// True when the option is among the launch arguments (argv[0] excluded).
bool hasLaunchOption(const std::vector<std::string>& arguments, const std::string& option);

// The probe's exit status: 0 when `preflight` permits capture, else 1.
int answerProbe(const std::function<bool()>& preflight);

// Runs `executable` with the probe option alone, output discarded, and
// answers on the main queue: true when it exits with 0. A child that has not
// ended after kLimit is killed and reaped and counts as no.
class AccessProbe {
 public:
  static constexpr base::Duration kLimit = std::chrono::seconds(5);

  explicit AccessProbe(base::MainQueue& queue, std::string executable = "/proc/self/exe");
  ~AccessProbe();  // a child still running is killed and reaped

  void grantedForNextLaunch(std::function<void(bool)> answer);

 private:
  struct Child;
  void finish(const std::shared_ptr<Child>& child, bool timedOut);

  base::MainQueue& queue_;
  std::string executable_;
  std::vector<std::shared_ptr<Child>> children_;
};

// Starts /bin/sh waiting for this process to end (the end of a pipe only we
// hold, so a reused process id cannot fool it), which then starts
// `executable` once, with no arguments. False when the shell could not start.
bool spawnRelauncher(const std::string& executable);

// Where this process's executable lives ("" when unknown).
std::string ownExecutable();

}  // namespace pelorin::app

namespace pelorin::app {

class OrderlyQuit;

// Arranges for `executable` to start again once we are gone, then quits.
// A shell that cannot start still quits (we are then not reopened).
void relaunch(OrderlyQuit& quit, const std::string& executable = ownExecutable());

}  // namespace pelorin::app
