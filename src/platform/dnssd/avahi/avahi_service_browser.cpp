#include "platform/dnssd/avahi/avahi_service_browser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

#include "platform/dnssd/avahi/main_queue_avahi_poll.h"

namespace pelorin::dnssd {
namespace {

// One daemon connection, kept alive by its browser and by every service the
// browser handed out (freeing the client frees their resolvers).
struct Connection {
  explicit Connection(base::MainQueue& queue) : queue(queue), poll(queue) {
    client = avahi_client_new(poll.api(), AvahiClientFlags(0), &Connection::stateChanged, this, &error);
  }
  ~Connection() {
    if (client) avahi_client_free(client);
  }

  static void stateChanged(AvahiClient*, AvahiClientState state, void* userdata) {
    auto* connection = static_cast<Connection*>(userdata);
    if (state == AVAHI_CLIENT_FAILURE && connection->onFailure) connection->onFailure();
  }

  base::MainQueue& queue;
  MainQueueAvahiPoll poll;
  AvahiClient* client = nullptr;
  int error = 0;
  std::function<void()> onFailure;
};

std::string withoutTrailingDot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

SocketAddress socketAddress(const AvahiAddress& address, AvahiIfIndex interface, std::uint16_t port) {
  if (address.proto == AVAHI_PROTO_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = address.data.ipv4.address;
    auto* bytes = reinterpret_cast<const std::uint8_t*>(&in);
    return SocketAddress(bytes, bytes + sizeof in);
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(in6.sin6_addr.s6_addr, address.data.ipv6.address, 16);
    if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr) && interface > 0) in6.sin6_scope_id = std::uint32_t(interface);
    auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6);
    return SocketAddress(bytes, bytes + sizeof in6);
  }
  return {};
}

// Avahi keeps TXT entries in reverse order of the record.
Bytes txtBytes(AvahiStringList* list) {
  std::vector<std::string> entries;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    entries.emplace_back(reinterpret_cast<const char*>(item->text), item->size);
  }
  std::reverse(entries.begin(), entries.end());
  return txtRecordFromEntries(entries);
}

using Instance = std::pair<AvahiIfIndex, AvahiProtocol>;

class ResolvedService final : public Service, public std::enable_shared_from_this<ResolvedService> {
 public:
  ResolvedService(std::shared_ptr<Connection> connection, std::string name, std::string type, std::string domain)
      : connection_(std::move(connection)), name_(std::move(name)), type_(std::move(type)), domain_(std::move(domain)) {}
  ~ResolvedService() override { stop(); }

  const std::string& name() const override { return name_; }
  void setDelegate(ServiceDelegate* delegate) override { delegate_ = delegate; }

  void resolve(base::Duration timeout) override {
    stop();
    resolving_ = true;
    for (auto& [instance, record] : instances_) startResolver(instance, record);
    std::weak_ptr<ResolvedService> weak = weak_from_this();
    timeoutTimer_ = connection_->queue.postAfter(timeout, [weak] {
      if (auto self = weak.lock()) self->timedOut();
    });
  }

  void stop() override {
    resolving_ = false;
    resolvedOnce_ = false;
    if (timeoutTimer_) connection_->queue.cancel(timeoutTimer_);
    timeoutTimer_ = 0;
    for (auto& [instance, record] : instances_) stopResolver(record);
  }

  std::vector<SocketAddress> addresses() const override {
    std::vector<SocketAddress> all;
    for (const auto& [instance, record] : instances_) {
      if (!record.address.empty() && std::find(all.begin(), all.end(), record.address) == all.end()) {
        all.push_back(record.address);
      }
    }
    return all;
  }
  std::int64_t port() const override { return port_; }
  std::optional<Bytes> txtRecordData() const override { return txt_; }

  void addInstance(const Instance& instance) {
    auto [entry, added] = instances_.try_emplace(instance);
    if (added && resolving_) startResolver(instance, entry->second);
  }
  // True when no instance is left.
  bool removeInstance(const Instance& instance) {
    if (auto entry = instances_.find(instance); entry != instances_.end()) {
      stopResolver(entry->second);
      instances_.erase(entry);
    }
    return instances_.empty();
  }

 private:
  struct Record {
    AvahiServiceResolver* resolver = nullptr;
    SocketAddress address;
  };

  void startResolver(const Instance& instance, Record& record) {
    if (record.resolver || !connection_->client) return;
    record.resolver = avahi_service_resolver_new(connection_->client, instance.first, instance.second, name_.c_str(),
                                                 type_.c_str(), domain_.c_str(), instance.second, AvahiLookupFlags(0),
                                                 &ResolvedService::resolved, this);
  }

  static void stopResolver(Record& record) {
    if (record.resolver) avahi_service_resolver_free(record.resolver);
    record.resolver = nullptr;
  }

  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                       const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                       void* userdata) {
    auto* self = static_cast<ResolvedService*>(userdata);
    auto entry = self->instances_.find({interface, protocol});
    if (entry == self->instances_.end() || entry->second.resolver != resolver) return;
    if (event != AVAHI_RESOLVER_FOUND || !address) {
      // Not reported: the other instances, or a later announcement, may still resolve.
      stopResolver(entry->second);
      return;
    }
    entry->second.address = socketAddress(*address, interface, port);
    self->port_ = port;
    self->txt_ = txtBytes(txt);
    self->resolvedOnce_ = true;
    std::weak_ptr<ResolvedService> weak = self->weak_from_this();
    self->connection_->queue.post([weak] {
      auto service = weak.lock();
      if (service && service->resolving_ && service->delegate_) service->delegate_->serviceDidResolveAddress(*service);
    });
  }

  // Nothing resolved in time: give up quietly, as a failed resolution does.
  void timedOut() {
    timeoutTimer_ = 0;
    if (resolvedOnce_) return;
    for (auto& [instance, record] : instances_) stopResolver(record);
  }

  std::shared_ptr<Connection> connection_;
  std::string name_;
  std::string type_;
  std::string domain_;
  ServiceDelegate* delegate_ = nullptr;
  std::map<Instance, Record> instances_;
  bool resolving_ = false;
  bool resolvedOnce_ = false;
  base::MainQueue::TimerId timeoutTimer_ = 0;
  std::int64_t port_ = 0;
  std::optional<Bytes> txt_;
};

class AvahiBrowser final : public ServiceBrowser {
 public:
  explicit AvahiBrowser(base::MainQueue& queue)
      : connection_(std::make_shared<Connection>(queue)), alive_(std::make_shared<bool>(true)) {
    connection_->onFailure = [this] { reportFailure(); };
  }
  ~AvahiBrowser() override {
    stop();
    connection_->onFailure = nullptr;
  }

  void setDelegate(BrowserDelegate* delegate) override { delegate_ = delegate; }

  void search(const std::string& type, const std::string& domain) override {
    stop();
    type_ = withoutTrailingDot(type);
    domain_ = withoutTrailingDot(domain);
    if (connection_->client) {
      browser_ = avahi_service_browser_new(connection_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                           domain_.c_str(), AvahiLookupFlags(0), &AvahiBrowser::changed, this);
    }
    if (!browser_) reportFailure();
  }

  void stop() override {
    if (browser_) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    services_.clear();
  }

 private:
  static void changed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                      const char* name, const char*, const char*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiBrowser*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: self->instanceAppeared(name, {interface, protocol}); break;
      case AVAHI_BROWSER_REMOVE: self->instanceLeft(name, {interface, protocol}); break;
      case AVAHI_BROWSER_FAILURE: self->reportFailure(); break;
      default: break;
    }
  }

  void instanceAppeared(const char* name, const Instance& instance) {
    if (!name) return;
    auto [entry, added] = services_.try_emplace(name);
    if (added) entry->second = std::make_shared<ResolvedService>(connection_, name, type_, domain_);
    entry->second->addInstance(instance);
    if (added) deliver([service = entry->second](ServiceBrowser& browser, BrowserDelegate& delegate) {
      delegate.browserDidFind(browser, service, false);
    });
  }

  void instanceLeft(const char* name, const Instance& instance) {
    if (!name) return;
    auto entry = services_.find(name);
    if (entry == services_.end() || !entry->second->removeInstance(instance)) return;
    auto service = std::move(entry->second);
    services_.erase(entry);
    deliver([service](ServiceBrowser& browser, BrowserDelegate& delegate) {
      delegate.browserDidRemove(browser, service, false);
    });
  }

  void reportFailure() {
    deliver([](ServiceBrowser& browser, BrowserDelegate& delegate) { delegate.browserDidNotSearch(browser); });
  }

  // Events reach the delegate from the main queue, outside Avahi's own
  // dispatch, so the delegate may destroy this browser.
  void deliver(std::function<void(ServiceBrowser&, BrowserDelegate&)> event) {
    std::weak_ptr<bool> alive = alive_;
    connection_->queue.post([this, alive, event = std::move(event)] {
      if (alive.expired() || !delegate_) return;
      event(*this, *delegate_);
    });
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<bool> alive_;
  BrowserDelegate* delegate_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  std::string type_;
  std::string domain_;
  std::map<std::string, std::shared_ptr<ResolvedService>> services_;
};

}  // namespace

std::unique_ptr<ServiceBrowser> makeAvahiBrowser(base::MainQueue& queue) {
  return std::make_unique<AvahiBrowser>(queue);
}

BrowserFactory avahiBrowserFactory(base::MainQueue& queue) {
  return [&queue] { return makeAvahiBrowser(queue); };
}

}  // namespace pelorin::dnssd
