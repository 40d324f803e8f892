/*
 * Sits between a browser and its delegate and records what passes. Calls go straight down to the
 * wrapped browser or service. Events come up through the delegate slot each wrapper takes on its
 * inner object, update the shared BrowseCounts, then go on to the outer delegate. The map from
 * inner service to wrapper lets a removal hand over the same object the find did.
 */
#include "dnssd/counting_browser.h"

namespace pelorin::bench {
namespace {

class CountingService final : public dnssd::Service, private dnssd::ServiceDelegate {
 public:
  CountingService(std::shared_ptr<dnssd::Service> inner, BrowseCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {
    inner_->setDelegate(this);
  }
  // The inner service is shared and can outlive this wrapper, so its pointer back here is cleared.
  ~CountingService() override { inner_->setDelegate(nullptr); }

  const std::string& name() const override { return inner_->name(); }
  void setDelegate(dnssd::ServiceDelegate* delegate) override { delegate_ = delegate; }
  void resolve(base::Duration timeout, Turn turn) override { inner_->resolve(timeout, turn); }
  void watch() override { inner_->watch(); }
  void stop() override { inner_->stop(); }
  std::vector<dnssd::SocketAddress> addresses() const override { return inner_->addresses(); }
  std::int64_t port() const override { return inner_->port(); }
  std::optional<Bytes> txtRecordData() const override { return inner_->txtRecordData(); }

 private:
  void serviceDidResolveAddress(dnssd::Service&) override {
    counts_.answered.insert(name());
    if (delegate_) delegate_->serviceDidResolveAddress(*this);
  }
  void serviceDidNotResolve(dnssd::Service&) override {
    counts_.answered.insert(name());
    if (delegate_) delegate_->serviceDidNotResolve(*this);
  }

  std::shared_ptr<dnssd::Service> inner_;
  BrowseCounts& counts_;
  dnssd::ServiceDelegate* delegate_ = nullptr;
};

class CountingBrowser final : public dnssd::ServiceBrowser, private dnssd::BrowserDelegate {
 public:
  CountingBrowser(std::unique_ptr<dnssd::ServiceBrowser> inner, BrowseCounts& counts)
      : inner_(std::move(inner)), counts_(counts) {
    inner_->setDelegate(this);
  }

  void setDelegate(dnssd::BrowserDelegate* delegate) override { delegate_ = delegate; }
  void search(const std::string& type, const std::string& domain) override { inner_->search(type, domain); }
  void stop() override {
    inner_->stop();
    // A removal that arrives after this is still counted but not forwarded, as its wrapper is no
    // longer in the map.
    services_.clear();
  }

 private:
  void browserDidFind(dnssd::ServiceBrowser&, std::shared_ptr<dnssd::Service> service, bool moreComing) override {
    ++counts_.found;
    if (counts_.onFound) counts_.onFound(service->name());
    auto wrapper = std::make_shared<CountingService>(service, counts_);
    // The raw pointer works as a key because the wrapper shares ownership of the inner service:
    // the address cannot be reused while the entry stands.
    services_[service.get()] = wrapper;
    if (delegate_) delegate_->browserDidFind(*this, wrapper, moreComing);
  }
  void browserDidRemove(dnssd::ServiceBrowser&, std::shared_ptr<dnssd::Service> service, bool moreComing) override {
    ++counts_.removed;
    // A name that is found again has to answer again before it is back in the set.
    counts_.answered.erase(service->name());
    auto entry = services_.find(service.get());
    if (entry == services_.end()) return;
    // Held here so that the wrapper lives through the delegate call, even if the delegate calls
    // stop() and clears the map.
    auto wrapper = std::move(entry->second);
    services_.erase(entry);
    if (delegate_) delegate_->browserDidRemove(*this, wrapper, moreComing);
  }
  void browserDidNotSearch(dnssd::ServiceBrowser&) override {
    if (delegate_) delegate_->browserDidNotSearch(*this);
  }

  std::unique_ptr<dnssd::ServiceBrowser> inner_;
  BrowseCounts& counts_;
  dnssd::BrowserDelegate* delegate_ = nullptr;
  std::map<dnssd::Service*, std::shared_ptr<CountingService>> services_;
};

}  // namespace

dnssd::BrowserFactory countingBrowsers(dnssd::BrowserFactory inner, BrowseCounts& counts) {
  return [inner = std::move(inner), &counts] { return std::make_unique<CountingBrowser>(inner(), counts); };
}

}  // namespace pelorin::bench
