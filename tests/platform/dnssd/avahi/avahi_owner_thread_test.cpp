// Every call into Avahi runs on its owner thread, never on the main queue's.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/poll_main_queue.h"
#include "platform/dnssd/avahi/avahi_service_browser.h"
#include "support/avahi_daemon.h"

namespace {

// The thread the test (and its main queue) runs on.
std::thread::id mainThread;
// The counters are atomic because the counted calls are expected on a thread other than the one
// that checks them.
std::atomic<int> callsOnMain{0};
std::atomic<int> clientsMade{0};
std::atomic<int> browsersMade{0};
std::atomic<int> resolversMade{0};
std::atomic<int> resolversFreed{0};

// Compares against mainThread, which the test sets before it makes the browser; until then it
// matches no running thread.
void count(std::atomic<int>& made) {
  ++made;
  if (std::this_thread::get_id() == mainThread) ++callsOnMain;
}

// RTLD_NEXT searches the libraries loaded after this program, so it finds Avahi's own function. An
// ordinary lookup by name could return the definition below, which would then call itself without
// end.
template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// These definitions stand in front of the library's for the code under test
// and hand every call on to the library.
extern "C" {

AvahiClient* avahi_client_new(const AvahiPoll* poll, AvahiClientFlags flags, AvahiClientCallback callback,
                              void* userdata, int* error) {
  count(clientsMade);
  // The static keeps the address after the first call, and decltype takes the pointer type from
  // Avahi's header, so the forwarded signature cannot drift from the declared one.
  static auto call = real<decltype(&avahi_client_new)>("avahi_client_new");
  return call(poll, flags, callback, userdata, error);
}

AvahiServiceBrowser* avahi_service_browser_new(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                               const char* type, const char* domain, AvahiLookupFlags flags,
                                               AvahiServiceBrowserCallback callback, void* userdata) {
  count(browsersMade);
  static auto call = real<decltype(&avahi_service_browser_new)>("avahi_service_browser_new");
  return call(client, interface, protocol, type, domain, flags, callback, userdata);
}

AvahiServiceResolver* avahi_service_resolver_new(AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                                 const char* name, const char* type, const char* domain,
                                                 AvahiProtocol aprotocol, AvahiLookupFlags flags,
                                                 AvahiServiceResolverCallback callback, void* userdata) {
  count(resolversMade);
  static auto call = real<decltype(&avahi_service_resolver_new)>("avahi_service_resolver_new");
  return call(client, interface, protocol, name, type, domain, aprotocol, flags, callback, userdata);
}

int avahi_service_resolver_free(AvahiServiceResolver* resolver) {
  count(resolversFreed);
  static auto call = real<decltype(&avahi_service_resolver_free)>("avahi_service_resolver_free");
  return call(resolver);
}

}  // extern "C"

namespace pelorin {
namespace {

using namespace std::chrono_literals;

class Recorder final : public dnssd::BrowserDelegate, public dnssd::ServiceDelegate {
 public:
  void browserDidFind(dnssd::ServiceBrowser&, std::shared_ptr<dnssd::Service> service, bool) override {
    // Keeping the shared pointer holds the service alive after this call returns. The delegate is
    // set before resolving starts, so that no answer can come before there is someone to receive
    // it.
    found = service;
    service->setDelegate(this);
    service->resolve(8s);
  }
  void browserDidRemove(dnssd::ServiceBrowser&, std::shared_ptr<dnssd::Service>, bool) override { removed = true; }
  void browserDidNotSearch(dnssd::ServiceBrowser&) override { failed = true; }
  void serviceDidResolveAddress(dnssd::Service& service) override { port = service.port(); }
  // Shares its flag with a failed search, so either failure ends the test's wait early instead of
  // using up the whole 15 seconds.
  void serviceDidNotResolve(dnssd::Service&) override { failed = true; }

  std::shared_ptr<dnssd::Service> found;
  std::int64_t port = 0;
  bool removed = false;
  bool failed = false;
};

TEST(AvahiOwnerThreadTest, NoAvahiCallRunsOnTheMainThread) {
  std::string whyNot;
  auto daemon = testing::AvahiDaemon::start(whyNot);
  // Without a daemon there is nothing to observe, so the test is skipped with the reason rather
  // than failed.
  if (!daemon) GTEST_SKIP() << whyNot;
  mainThread = std::this_thread::get_id();

  base::PollMainQueue queue;
  Recorder recorder;
  auto browser = dnssd::makeAvahiBrowser(queue);
  browser->setDelegate(&recorder);
  browser->search("_googlecast._tcp.", "local.");
  auto salon = daemon->publishService("TV Salon", "_googlecast._tcp", 8009, {"fn=Salon"});
  ASSERT_TRUE(queue.runUntil([&] { return recorder.port == 8009 || recorder.failed; }, 15s));
  EXPECT_FALSE(recorder.failed);
  EXPECT_EQ(recorder.found->name(), "TV Salon");
  recorder.found->stop();
  // Dropping the publication withdraws the service while the browser is still searching, which
  // must lead to a removal callback.
  salon.reset();
  ASSERT_TRUE(queue.runUntil([&] { return recorder.removed; }, 15s));
  // Browser and service are released before the counters are read, so calls made while tearing
  // down are counted too.
  browser.reset();
  recorder.found.reset();
  // These counts show that the wrappers were really reached; without them, zero calls on the main
  // thread would prove nothing. One search needs one client and one browser, while the number of
  // resolvers may be higher, so only a minimum is asked.
  EXPECT_EQ(clientsMade.load(), 1);
  EXPECT_EQ(browsersMade.load(), 1);
  EXPECT_GE(resolversMade.load(), 1);
  EXPECT_GE(resolversFreed.load(), 1);
  EXPECT_EQ(callsOnMain.load(), 0);
}

}  // namespace
}  // namespace pelorin
