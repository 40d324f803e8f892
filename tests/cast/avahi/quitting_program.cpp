// A program that quits the way the application does: it searches for TVs
// on the private Avahi daemon (the test's system bus), prints "listed" once
// "TV Salon" is listed, and when its standard input closes destroys the
// discovery and returns from main, which ends the Avahi thread.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/poll_main_queue.h"
#include "cast/cast_discovery.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"

int main() {
  using namespace pelorin;
  using namespace std::chrono_literals;
  base::PollMainQueue queue;
  CastDiscoveryOptions options;
  options.thisMac = [] { return ThisMac{"Ordinateur de test", {"192.0.2.250"}}; };
  options.castToThisComputer = true;  // the daemon's records point at loopback
  options.queue = &queue;
  auto discovery = std::make_unique<CastDiscovery>(Environment{}, dnssd::avahiBrowserFactory(queue),
                                                   dnssd::BrowserFactory{}, std::move(options));
  discovery->start();
  const bool listed = queue.runUntil([&] {
    const auto& devices = discovery->devices();
    return std::any_of(devices.begin(), devices.end(), [](const CastDevice& d) { return d.id == "TV Salon"; });
  }, 120s);
  if (!listed) return 2;
  std::puts("listed");
  std::fflush(stdout);
  bool closed = false;
  queue.watch(STDIN_FILENO, base::MainQueue::kReadable, [&](unsigned) {
    char byte;
    if (read(STDIN_FILENO, &byte, 1) <= 0) closed = true;
  });
  queue.runUntil([&] { return closed; }, std::chrono::hours(1));
  discovery.reset();
  return 0;
}
