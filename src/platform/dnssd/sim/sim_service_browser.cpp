/*
 * Holds services and browsers as plain state that the caller changes by hand, without timers or
 * threads. A browser from the factory enters the shared Registry, is found there by type once it
 * searches, and then announces services whose resolutions the caller completes or fails. Browsers
 * and factories hold the Registry weakly, so they may outlive the SimDnsSd.
 */
#include "platform/dnssd/sim/sim_service_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace pelorin::dnssd {

struct SimDnsSd::Registry {
  // Not owned: each browser takes itself out when destroyed.
  std::vector<SimServiceBrowser*> browsers;
};

void SimService::resolve(base::Duration timeout, Turn turn) {
  resolving_ = true;
  watching_ = false;
  stopped_ = false;
  timeout_ = timeout;
  turn_ = turn;
}

void SimService::watch() {
  // Only a service that was asked to resolve can become watched; after stop() this does nothing.
  if (!resolving_ && !watching_) return;
  resolving_ = false;
  watching_ = true;
}

void SimService::stop() {
  resolving_ = false;
  watching_ = false;
  stopped_ = true;
}

void SimService::completeResolution(std::vector<SocketAddress> addresses, std::int64_t port,
                                    std::optional<Bytes> txt) {
  // Stored before the report, so the delegate reads the new values, and stored even when nobody is
  // told. The state stays as it was, so a second call reports again.
  addresses_ = std::move(addresses);
  port_ = port;
  txt_ = std::move(txt);
  if ((resolving_ || watching_) && delegate_) delegate_->serviceDidResolveAddress(*this);
}

void SimService::failResolution() {
  if (!resolving_) return;
  // Changed before the delegate is called, so that a resolve() or stop() it makes is not
  // overwritten.
  resolving_ = false;
  watching_ = true;
  if (delegate_) delegate_->serviceDidNotResolve(*this);
}

SimDnsSd::SimDnsSd() : registry_(std::make_shared<Registry>()) {}
SimDnsSd::~SimDnsSd() = default;

BrowserFactory SimDnsSd::factory() {
  std::weak_ptr<Registry> registry = registry_;
  return [registry]() -> std::unique_ptr<ServiceBrowser> {
    auto browser = std::unique_ptr<SimServiceBrowser>(new SimServiceBrowser(registry));
    if (auto live = registry.lock()) live->browsers.push_back(browser.get());
    return browser;
  };
}

SimServiceBrowser* SimDnsSd::browser(const std::string& type) const {
  auto& all = registry_->browsers;
  // Backwards, as the newest is last. The type must match exactly, final dot included:
  // "_googlecast._tcp" does not find "_googlecast._tcp.".
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if ((*it)->searching() && (*it)->type() == type) return *it;
  }
  return nullptr;
}

std::vector<SimServiceBrowser*> SimDnsSd::browsers() const { return registry_->browsers; }

SimServiceBrowser::~SimServiceBrowser() {
  if (auto registry = registry_.lock()) std::erase(registry->browsers, this);
}

void SimServiceBrowser::search(const std::string& type, const std::string& domain) {
  type_ = type;
  domain_ = domain;
  searching_ = true;
}

std::shared_ptr<SimService> SimServiceBrowser::announce(const std::string& name, bool moreComing) {
  auto service = std::make_shared<SimService>(name);
  // The delegate runs before the caller gets the service, and may already have called resolve() on
  // it. Without a search the service is returned unreported.
  announceAgain(service, moreComing);
  return service;
}

void SimServiceBrowser::announceAgain(const std::shared_ptr<SimService>& service, bool moreComing) {
  if (searching_ && delegate_) delegate_->browserDidFind(*this, service, moreComing);
}

void SimServiceBrowser::withdraw(const std::shared_ptr<SimService>& service, bool moreComing) {
  if (searching_ && delegate_) delegate_->browserDidRemove(*this, service, moreComing);
}

void SimServiceBrowser::failSearch() {
  // The search stays on, so later announcements are still reported.
  if (searching_ && delegate_) delegate_->browserDidNotSearch(*this);
}

SocketAddress socketAddress(const std::string& numericHost, std::uint32_t scope) {
  sockaddr_in v4{};
  // IPv4 is tried first and ignores `scope`. The port stays zero in both forms.
  if (inet_pton(AF_INET, numericHost.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    auto bytes = reinterpret_cast<const std::uint8_t*>(&v4);
    return SocketAddress(bytes, bytes + sizeof v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, numericHost.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_scope_id = scope;
    auto bytes = reinterpret_cast<const std::uint8_t*>(&v6);
    return SocketAddress(bytes, bytes + sizeof v6);
  }
  return {};
}

}  // namespace pelorin::dnssd
