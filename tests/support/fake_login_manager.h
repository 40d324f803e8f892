#pragma once
// A login manager and a screen saver of the test's own, each on a private
// bus (PrivateBus) and served by a thread of their own:
// - "org.freedesktop.login1" on the system bus answers Inhibit(what, who,
//   why, mode) with the write end of a pipe and keeps the read end, so the
//   test sees when the caller closes its descriptor; it emits PrepareForSleep
//   on demand.
// - "org.freedesktop.ScreenSaver" on the session bus records Inhibit and
//   UnInhibit.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pelorin::testing {

class FakeLoginManager {
 public:
  struct Options {
    bool loginManager = true;  // false: the system bus runs with no logind on it
    bool screenSaver = true;   // false: the session bus runs with no screen saver on it
  };
  // Nothing, with the reason in `whyNot`, when it cannot start.
  static std::unique_ptr<FakeLoginManager> start(std::string& whyNot, Options options);
  static std::unique_ptr<FakeLoginManager> start(std::string& whyNot) { return start(whyNot, Options{}); }
  ~FakeLoginManager();
  FakeLoginManager(const FakeLoginManager&) = delete;
  FakeLoginManager& operator=(const FakeLoginManager&) = delete;

  const std::string& systemBusAddress() const;
  const std::string& sessionBusAddress() const;

  struct Inhibitor {
    std::string what, who, why, mode;
    bool open = false;  // the caller still holds its descriptor
    bool operator==(const Inhibitor&) const = default;
  };
  // Every inhibitor given so far, in order.
  std::vector<Inhibitor> inhibitors() const;
  // How many inhibitors of `what` ("idle", "sleep") are open now.
  int openInhibitors(const std::string& what) const;

  // Emits PrepareForSleep(starting); returns once the bus has it, so what
  // the login manager answers later reaches a client after the signal.
  void prepareForSleep(bool starting);
  // The system bus goes away.
  void stopSystemBus();

  struct ScreenSaverInhibit {
    std::string application, reason;
    std::uint32_t cookie = 0;
    bool released = false;  // UnInhibit came for its cookie
  };
  std::vector<ScreenSaverInhibit> screenSaverInhibits() const;
  // UnInhibit calls for cookies it never gave.
  int unknownUnInhibits() const;

  struct State;

 private:
  FakeLoginManager() = default;
  std::unique_ptr<State> state_;
};

}  // namespace pelorin::testing
