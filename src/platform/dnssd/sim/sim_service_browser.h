#pragma once
// A simulated DNS-SD network for tests and the smoke-test mode. Browsers made
// by SimDnsSd::factory() are driven by hand: announce, withdraw, resolve and
// fail a search. Delegates are called at once, on the caller's thread.
#include <memory>
#include <string>
#include <vector>

#include "platform/dnssd/service_browser.h"

namespace pelorin::dnssd {

class SimServiceBrowser;

class SimService final : public Service {
 public:
  explicit SimService(std::string name) : name_(std::move(name)) {}

  const std::string& name() const override { return name_; }
  void setDelegate(ServiceDelegate* delegate) override { delegate_ = delegate; }
  void resolve(base::Duration timeout, Turn turn = Turn::inOrder) override;
  void watch() override;
  void stop() override;
  std::vector<SocketAddress> addresses() const override { return addresses_; }
  std::int64_t port() const override { return port_; }
  std::optional<Bytes> txtRecordData() const override { return txt_; }

  // Test side.
  // A resolution is asked for and holds its turn.
  bool resolving() const { return resolving_; }
  // Watched after a resolution that failed or was of no use.
  bool watching() const { return watching_; }
  bool stopped() const { return stopped_; }
  ServiceDelegate* delegate() const { return delegate_; }
  base::Duration resolveTimeout() const { return timeout_; }
  Turn turn() const { return turn_; }
  // Stores the data and, while a resolution is asked for or the name is
  // watched, reports it.
  void completeResolution(std::vector<SocketAddress> addresses, std::int64_t port, std::optional<Bytes> txt);
  // While a resolution is asked for: it ends without a result, as on a
  // time-out, and the name is watched.
  void failResolution();

 private:
  std::string name_;
  ServiceDelegate* delegate_ = nullptr;
  bool resolving_ = false;
  bool watching_ = false;
  bool stopped_ = false;
  base::Duration timeout_{};
  Turn turn_ = Turn::inOrder;
  std::vector<SocketAddress> addresses_;
  std::int64_t port_ = 0;
  std::optional<Bytes> txt_;
};

class SimDnsSd {
 public:
  SimDnsSd();
  ~SimDnsSd();
  SimDnsSd(const SimDnsSd&) = delete;
  SimDnsSd& operator=(const SimDnsSd&) = delete;

  BrowserFactory factory();
  // The newest live browser searching for `type` ("_googlecast._tcp."), or null.
  SimServiceBrowser* browser(const std::string& type) const;
  // Every live browser, in creation order.
  std::vector<SimServiceBrowser*> browsers() const;

 private:
  friend class SimServiceBrowser;
  struct Registry;
  std::shared_ptr<Registry> registry_;
};

class SimServiceBrowser final : public ServiceBrowser {
 public:
  ~SimServiceBrowser() override;

  void setDelegate(BrowserDelegate* delegate) override { delegate_ = delegate; }
  void search(const std::string& type, const std::string& domain) override;
  void stop() override { searching_ = false; }

  // Test side.
  bool searching() const { return searching_; }
  const std::string& type() const { return type_; }
  const std::string& domain() const { return domain_; }
  // A new service object under `name`, reported as found.
  std::shared_ptr<SimService> announce(const std::string& name, bool moreComing = false);
  // The same object reported as found once more.
  void announceAgain(const std::shared_ptr<SimService>& service, bool moreComing = false);
  void withdraw(const std::shared_ptr<SimService>& service, bool moreComing = false);
  void failSearch();

 private:
  friend class SimDnsSd;
  explicit SimServiceBrowser(std::weak_ptr<SimDnsSd::Registry> registry) : registry_(std::move(registry)) {}

  std::weak_ptr<SimDnsSd::Registry> registry_;
  BrowserDelegate* delegate_ = nullptr;
  bool searching_ = false;
  std::string type_;
  std::string domain_;
};

// Socket-address bytes for tests: "192.0.2.1" → sockaddr_in, "fe80::1" with a
// scope (interface index) → sockaddr_in6. Empty when the text does not parse.
SocketAddress socketAddress(const std::string& numericHost, std::uint32_t scope = 0);

}  // namespace pelorin::dnssd
