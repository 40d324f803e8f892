#include "platform/dnssd/avahi/avahi_service_browser.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/dnssd/avahi/avahi_browse_session.h"
#include "platform/dnssd/avahi/avahi_owner_thread.h"

namespace pelorin::dnssd {
namespace {

std::string withoutTrailingDot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

class AvahiBrowser;

// How the owner thread reaches a browser on the main queue. Events queue
// here and the main queue takes a few at each turn, so a flood of names never
// holds up its timers and windows for long. The browser cuts the link when it
// stops, so late events and a queue that is gone are never touched.
struct MainLink : std::enable_shared_from_this<MainLink> {
  static constexpr int kEventsPerTurn = 64;

  explicit MainLink(base::MainQueue& queue) : queue(&queue) {}

  // Owner thread.
  void deliver(AvahiBrowseEvent event) {
    std::lock_guard lock(mutex);
    if (!queue) return;
    pending.push_back(std::move(event));
    if (drainPosted) return;
    drainPosted = true;
    queue->post([self = shared_from_this()] { self->drain(); });
  }
  void cut() {
    std::lock_guard lock(mutex);
    queue = nullptr;
    browser = nullptr;
    pending.clear();
  }

  AvahiBrowser* browser = nullptr;  // read and written on the main queue only

 private:
  // Main queue.
  void drain();

  std::mutex mutex;
  base::MainQueue* queue;
  std::deque<AvahiBrowseEvent> pending;
  bool drainPosted = false;
};

// The requests of one search, sent to its session on the owner thread.
class SessionHandle {
 public:
  explicit SessionHandle(std::shared_ptr<AvahiBrowseSession> session) : session_(std::move(session)) {}
  ~SessionHandle() { close(); }

  template <typename Call>
  void send(Call call) {
    if (!session_) return;
    AvahiOwnerThread::shared().post([session = session_, call = std::move(call)] { call(*session); });
  }
  void close() {
    if (!session_) return;
    send([](AvahiBrowseSession& session) { session.close(); });
    session_.reset();
  }

 private:
  std::shared_ptr<AvahiBrowseSession> session_;
};

class AvahiService final : public Service {
 public:
  AvahiService(std::string name, std::weak_ptr<SessionHandle> handle)
      : name_(std::move(name)), handle_(std::move(handle)) {}
  ~AvahiService() override { stop(); }

  const std::string& name() const override { return name_; }
  void setDelegate(ServiceDelegate* delegate) override { delegate_ = delegate; }

  void resolve(base::Duration timeout, Turn turn) override {
    stop();
    resolution_ = nextResolution();
    resolving_ = true;
    if (auto handle = handle_.lock()) {
      handle->send([name = name_, resolution = resolution_, timeout, first = turn == Turn::first](
                       AvahiBrowseSession& session) { session.resolve(name, resolution, timeout, first); });
    }
  }

  void watch() override {
    if (!resolving_) return;
    if (auto handle = handle_.lock()) {
      handle->send([name = name_](AvahiBrowseSession& session) { session.watch(name); });
    }
  }

  void stop() override {
    if (!resolving_) return;
    resolving_ = false;
    if (auto handle = handle_.lock()) {
      handle->send([name = name_](AvahiBrowseSession& session) { session.stopResolving(name); });
    }
  }

  std::vector<SocketAddress> addresses() const override { return addresses_; }
  std::int64_t port() const override { return port_; }
  std::optional<Bytes> txtRecordData() const override { return txt_; }

  // Results of the owner thread; those of an earlier request are dropped.
  void resolved(AvahiBrowseEvent& event) {
    if (!resolving_ || event.resolution != resolution_) return;
    addresses_ = std::move(event.addresses);
    port_ = event.port;
    txt_ = std::move(event.txt);
    if (delegate_) delegate_->serviceDidResolveAddress(*this);
  }
  // The name stays watched: a later answer still comes as a resolution.
  void notResolved(const AvahiBrowseEvent& event) {
    if (!resolving_ || event.resolution != resolution_) return;
    if (delegate_) delegate_->serviceDidNotResolve(*this);
  }

 private:
  static std::uint64_t nextResolution() {
    static std::uint64_t last = 0;  // main queue only
    return ++last;
  }

  std::string name_;
  std::weak_ptr<SessionHandle> handle_;
  ServiceDelegate* delegate_ = nullptr;
  bool resolving_ = false;  // resolving or watched, until stop()
  std::uint64_t resolution_ = 0;
  std::vector<SocketAddress> addresses_;
  std::int64_t port_ = 0;
  std::optional<Bytes> txt_;
};

class AvahiBrowser final : public ServiceBrowser {
 public:
  explicit AvahiBrowser(base::MainQueue& queue) : queue_(queue) {}
  ~AvahiBrowser() override { stop(); }

  void setDelegate(BrowserDelegate* delegate) override { delegate_ = delegate; }

  void search(const std::string& type, const std::string& domain) override {
    stop();
    link_ = std::make_shared<MainLink>(queue_);
    link_->browser = this;
    auto session = std::make_shared<AvahiBrowseSession>(
        [link = link_](AvahiBrowseEvent event) { link->deliver(std::move(event)); });
    handle_ = std::make_shared<SessionHandle>(std::move(session));
    handle_->send([type = withoutTrailingDot(type), domain = withoutTrailingDot(domain)](AvahiBrowseSession& s) {
      auto& owner = AvahiOwnerThread::shared();
      s.search(owner.queue(), owner.sockets(), type, domain);
    });
  }

  void stop() override {
    if (link_) link_->cut();
    link_.reset();
    handle_.reset();
    services_.clear();
  }

  // On the main queue, outside any Avahi dispatch: the delegate may destroy
  // this browser.
  void handle(AvahiBrowseEvent& event) {
    using Kind = AvahiBrowseEvent::Kind;
    switch (event.kind) {
      case Kind::found: {
        auto service = std::make_shared<AvahiService>(event.name, handle_);
        services_[event.name] = service;
        if (delegate_) delegate_->browserDidFind(*this, service, false);
        break;
      }
      case Kind::removed: {
        auto entry = services_.find(event.name);
        if (entry == services_.end()) break;
        auto service = std::move(entry->second);
        services_.erase(entry);
        if (delegate_) delegate_->browserDidRemove(*this, service, false);
        break;
      }
      case Kind::resolved:
      case Kind::notResolved: {
        auto entry = services_.find(event.name);
        if (entry == services_.end()) break;
        auto service = entry->second;  // the delegate may let it go
        if (event.kind == Kind::resolved) {
          service->resolved(event);
        } else {
          service->notResolved(event);
        }
        break;
      }
      case Kind::searchFailed:
        if (delegate_) delegate_->browserDidNotSearch(*this);
        break;
    }
  }

 private:
  base::MainQueue& queue_;
  BrowserDelegate* delegate_ = nullptr;
  std::shared_ptr<MainLink> link_;
  std::shared_ptr<SessionHandle> handle_;
  std::map<std::string, std::shared_ptr<AvahiService>> services_;
};

void MainLink::drain() {
  for (int handled = 0; handled < kEventsPerTurn; ++handled) {
    AvahiBrowseEvent event;
    {
      std::lock_guard lock(mutex);
      if (pending.empty()) {
        drainPosted = false;
        return;
      }
      event = std::move(pending.front());
      pending.pop_front();
    }
    // The browser may go (and cut this link) while it handles the event.
    if (browser) browser->handle(event);
  }
  std::lock_guard lock(mutex);
  if (pending.empty() || !queue) {
    drainPosted = false;
    return;
  }
  // The rest at the next turn, after the queue's timers and descriptors.
  queue->post([self = shared_from_this()] { self->drain(); });
}

}  // namespace

std::unique_ptr<ServiceBrowser> makeAvahiBrowser(base::MainQueue& queue) {
  return std::make_unique<AvahiBrowser>(queue);
}

BrowserFactory avahiBrowserFactory(base::MainQueue& queue) {
  return [&queue] { return makeAvahiBrowser(queue); };
}

}  // namespace pelorin::dnssd
