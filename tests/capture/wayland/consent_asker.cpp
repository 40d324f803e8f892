// A program that asks the system's sharing dialog for the one window the
// desktop lists and quits when told to, the way the application does: a
// signal lets the question go, then the capture service goes with the
// process. Prints "ASKED" once asking, "ANSWERED <code>" if an answer comes
// before, and "GONE" just before it returns 0.
#include <signal.h>

#include <cstdio>
#include <variant>

#include "platform/capture/portal/portal_capture_service.h"

int main() {
  using namespace pelorin::platform;
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigprocmask(SIG_BLOCK, &quit, nullptr);  // before any thread, so all inherit it
  {
    PortalCaptureService service(PortalCaptureService::Options{.choiceLimit = std::chrono::minutes(3)});
    const auto content = service.readContent();
    if (!std::holds_alternative<ShareableContent>(content)) return 2;
    const auto& windows = std::get<ShareableContent>(content).windows;
    if (windows.empty()) return 3;
    auto request = service.askConsent(ContentFilter::ofWindow(windows.front()), [](std::optional<CaptureError> answer) {
      std::printf("ANSWERED %d\n", answer ? answer->code : 0);
      std::fflush(stdout);
    });
    std::printf("ASKED\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&quit, &signal);
    request.reset();
  }
  std::printf("GONE\n");
  std::fflush(stdout);
  return 0;
}
