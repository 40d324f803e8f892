/*
 * Avahi's browser and resolver callbacks, the caller's requests and queue timers all meet in
 * `names_`, where flags on each entry say whether it is waiting, running, watched or paused. A
 * running resolution ends in an answer, a time-out or the loss of its resolvers, and the turn it
 * held passes to the next waiting name. Names without a useful answer go on being watched or are
 * paused and queued again. Code that may give back a turn must call `startWaiting()` afterwards,
 * and all of it relies on running on the one owner thread, as nothing is locked.
 */
#include "platform/dnssd/avahi/avahi_browse_session.h"

#include <avahi-common/error.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "platform/dnssd/avahi/main_queue_avahi_poll.h"

namespace pelorin::dnssd {
namespace {

// Returns the raw bytes of a `sockaddr_in` or `sockaddr_in6`. The port arrives in host order and
// is swapped here, while Avahi's address bytes are already in network order and are copied as they
// are. Any other protocol gives an empty result, which `Name::addresses()` skips.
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
    // A link-local address means nothing without its interface, so the index becomes the scope. An
    // unspecified interface is negative and leaves the scope at zero.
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
    // Built with the explicit size because a TXT value may hold zero bytes.
    entries.emplace_back(reinterpret_cast<const char*>(item->text), item->size);
  }
  std::reverse(entries.begin(), entries.end());
  return txtRecordFromEntries(entries);
}

}  // namespace

// One instance's resolver and its last answer. Avahi gets a pointer to this struct, and the
// callback finds the name again through `session` and `name`.
struct AvahiBrowseSession::Resolver {
  AvahiBrowseSession* session;
  std::string name;
  AvahiServiceResolver* resolver = nullptr;
  // The daemon gave up waiting for the records, yet its resolver still
  // follows them and reports them when they come.
  bool timedOut = false;
  // Survives `freeResolvers()`, so an answer on one instance is handed out together with what the
  // others last reported.
  SocketAddress address;
};

// Everything known of one announced name. `wanted` tells whether the caller still asks for it;
// `waiting`, `pending` and `paused` tell where the resolution stands, and with none of them set a
// wanted name has reported and is just being followed.
struct AvahiBrowseSession::Name {
  // Its address stays put: Avahi holds it as the resolver's callback data.
  std::map<Instance, std::unique_ptr<Resolver>> instances;
  bool wanted = false;   // a resolution is asked for and not stopped
  bool waiting = false;  // in `waiting_`
  bool turn = false;     // counts among the kMaxResolving
  bool first = false;    // asked for first: no turn, never paused
  bool pending = false;  // the asked-for resolution has not reported yet
  bool paused = false;   // its resolvers are freed until `resumeTimer`
  // Position in `watched_`, empty when not watched. List iterators survive changes elsewhere in
  // the list, so leaving it needs no search.
  std::optional<std::list<std::string>::iterator> watchedAt;
  std::uint64_t resolution = 0;
  base::Duration timeout{};
  // Length of the last pause; zero means none since the caller last asked, so the next one starts
  // at `kFirstPause`.
  base::Duration pause{};
  base::MainQueue::TimerId timer = 0;
  base::MainQueue::TimerId resumeTimer = 0;
  std::int64_t port = 0;
  std::optional<Bytes> txt;

  // Counts timed-out resolvers too, since they can still report; `awaiting()` leaves them out. A
  // name whose resolvers have all timed out is therefore given up but can still be watched.
  bool alive() const {
    return std::any_of(instances.begin(), instances.end(), [](const auto& entry) { return entry.second->resolver; });
  }
  // Some resolver still waits for its first answer.
  bool awaiting() const {
    return std::any_of(instances.begin(), instances.end(),
                       [](const auto& entry) { return entry.second->resolver && !entry.second->timedOut; });
  }
  void freeResolvers() {
    for (auto& [instance, resolver] : instances) {
      if (resolver->resolver) avahi_service_resolver_free(resolver->resolver);
      resolver->resolver = nullptr;
      resolver->timedOut = false;
    }
  }
  // Equal addresses seen on several interfaces are listed once. The same link-local address on two
  // interfaces stays twice, because the scope makes the bytes differ.
  std::vector<SocketAddress> addresses() const {
    std::vector<SocketAddress> all;
    for (const auto& [instance, resolver] : instances) {
      if (!resolver->address.empty() && std::find(all.begin(), all.end(), resolver->address) == all.end()) {
        all.push_back(resolver->address);
      }
    }
    return all;
  }
};

AvahiBrowseSession::AvahiBrowseSession(Sink sink) : sink_(std::move(sink)) {}

AvahiBrowseSession::~AvahiBrowseSession() {
  // Closed on the owner thread before the last reference goes.
  if (!closed_) close();
}

void AvahiBrowseSession::search(base::MainQueue& ownerQueue, DaemonSockets& sockets, const std::string& type,
                                const std::string& domain) {
  if (closed_ || client_) return;
  queue_ = &ownerQueue;
  type_ = type;
  domain_ = domain;
  // The client works through this poll object, so it is made before the client and destroyed after
  // it.
  poll_ = std::make_unique<MainQueueAvahiPoll>(ownerQueue, &sockets);
  int error = 0;
  client_ = avahi_client_new(poll_->api(), AvahiClientFlags(0), &AvahiBrowseSession::clientChanged, this, &error);
  if (client_) {
    // With interface and protocol unspecified, the daemon announces a service once for each pair
    // it is seen on; those pairs are the keys of `Name::instances`.
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                         domain_.c_str(), AvahiLookupFlags(0), &AvahiBrowseSession::browserChanged,
                                         this);
  }
  // Covers a failed client as well, as the browser is then never made. If a callback has reported
  // the failure already, `failed_` keeps it from being sent twice.
  if (!browser_) reportFailure();
}

void AvahiBrowseSession::resolve(const std::string& key, std::uint64_t resolution, base::Duration timeout,
                                 bool first) {
  if (closed_) return;
  auto entry = names_.find(key);
  // Gone already: its removal is on its way to the caller.
  if (entry == names_.end()) return;
  Name& name = entry->second;
  // Drops whatever an earlier request left running, including its turn, before the new request's
  // fields are set.
  quiet(name);
  name.wanted = true;
  name.resolution = resolution;
  name.timeout = timeout;
  name.first = first;
  name.pause = {};
  if (first) {
    startResolution(key, name);
  } else {
    name.waiting = true;
    waiting_.push_back(key);
  }
  // Needed even when `first` is set, because `quiet()` may just have given back a turn.
  startWaiting();
}

void AvahiBrowseSession::watch(const std::string& key) {
  if (closed_) return;
  auto entry = names_.find(key);
  if (entry == names_.end()) return;
  Name& name = entry->second;
  // Still on its way to an answer, or paused already.
  if (!name.wanted || name.pending || name.waiting || name.paused) return;
  keepWatching(key, name);
}

void AvahiBrowseSession::stopResolving(const std::string& key) {
  if (closed_) return;
  auto entry = names_.find(key);
  if (entry == names_.end()) return;
  quiet(entry->second);
  // The name and its instances stay known, so it can be resolved again without a new announcement.
  entry->second.wanted = false;
  startWaiting();
}

void AvahiBrowseSession::close() {
  if (closed_) return;
  // Cancels the timers, whose callbacks capture `this`, and frees the resolvers while their client
  // still exists. Freeing the client first would take its resolvers and browser with it and leave
  // pointers that are then freed twice.
  for (auto& [key, name] : names_) quiet(name);
  names_.clear();
  waiting_.clear();
  watched_.clear();
  if (browser_) avahi_service_browser_free(browser_);
  browser_ = nullptr;
  if (client_) avahi_client_free(client_);
  client_ = nullptr;
  poll_.reset();
  closed_ = true;
}

void AvahiBrowseSession::startWaiting() {
  // A resolution that fails to start gives its turn back at once, so the loop goes on to the next
  // name. With 31 running, one that starts brings the count to 32 and ends the loop; one that
  // fails leaves it at 31.
  while (resolving_ < kMaxResolving && !waiting_.empty() && !closed_) {
    const std::string key = std::move(waiting_.front());
    waiting_.pop_front();
    auto entry = names_.find(key);
    // `quiet()` clears the flag but leaves the key in the queue, so a key may be stale or present
    // twice. After asking for A, stopping it, then asking for B and A, the queue holds A, B, A:
    // the first A starts the resolution and the last is skipped.
    if (entry == names_.end() || !entry->second.waiting) continue;
    Name& name = entry->second;
    name.waiting = false;
    name.turn = true;
    ++resolving_;
    startResolution(key, name);
  }
}

void AvahiBrowseSession::startResolution(const std::string& key, Name& name) {
  name.pending = true;
  for (auto& [instance, resolver] : name.instances) startResolver(instance, *resolver);
  // No instance got a resolver, so no callback would ever come; the failure is reported now
  // instead of after the time-out.
  if (!name.alive()) return giveUp(key, name);
  // One timer serves all instances of the name. It captures the key and not the `Name`, which may
  // be erased before it fires.
  name.timer = queue_->postAfter(name.timeout, [this, key] { timedOut(key); });
}

void AvahiBrowseSession::startResolver(const Instance& instance, Resolver& resolver) {
  if (resolver.resolver || !client_) return;
  resolver.timedOut = false;
  // The instance's protocol is passed both as the one to query over and as the address family
  // wanted, so each instance brings an address of its own family. On failure the pointer stays
  // null and `alive()` does not count it.
  resolver.resolver = avahi_service_resolver_new(client_, instance.first, instance.second, resolver.name.c_str(),
                                                 type_.c_str(), domain_.c_str(), instance.second,
                                                 AvahiLookupFlags(0), &AvahiBrowseSession::resolverChanged, &resolver);
}

// Leaves `wanted` to the caller and does not start the next name, so callers follow with
// `startWaiting()`, except `close()`.
void AvahiBrowseSession::quiet(Name& name) {
  name.freeResolvers();
  if (name.timer && queue_) queue_->cancel(name.timer);
  name.timer = 0;
  if (name.resumeTimer && queue_) queue_->cancel(name.resumeTimer);
  name.resumeTimer = 0;
  if (name.turn) --resolving_;
  name.turn = false;
  name.waiting = false;
  name.pending = false;
  name.paused = false;
  unwatch(name);
}

// Does not call `startWaiting()` itself, because that loop can reach this method through
// `startResolution()`; the outer caller does it.
void AvahiBrowseSession::giveUp(const std::string& key, Name& name) {
  if (name.timer && queue_) queue_->cancel(name.timer);
  name.timer = 0;
  if (name.turn) --resolving_;
  name.turn = false;
  name.pending = false;
  AvahiBrowseEvent event;
  event.kind = AvahiBrowseEvent::Kind::notResolved;
  event.name = key;
  event.resolution = name.resolution;
  emit(std::move(event));
  // Resolvers that timed out are kept and watched here; if none is left, the name is paused
  // instead.
  keepWatching(key, name);
}

void AvahiBrowseSession::timedOut(const std::string& key) {
  auto entry = names_.find(key);
  if (entry == names_.end()) return;
  // The timer has fired, so its id must not be cancelled later.
  entry->second.timer = 0;
  if (!entry->second.pending) return;
  giveUp(key, entry->second);
  startWaiting();
}

void AvahiBrowseSession::keepWatching(const std::string& key, Name& name) {
  // A name already in the list moves to its end and counts as newly watched.
  unwatch(name);
  if (!name.wanted) return;
  if (!name.alive()) return pause(key, name);
  name.watchedAt = watched_.insert(watched_.end(), key);
  // Each `pause()` takes one name off the list, so 257 entries come back to 256 after one round.
  while (watched_.size() > kMaxWatched) {
    // The name watched longest that may be paused.
    auto oldest = std::find_if(watched_.begin(), watched_.end(), [this](const std::string& watchedKey) {
      auto watchedEntry = names_.find(watchedKey);
      return watchedEntry != names_.end() && !watchedEntry->second.first;
    });
    // Only names asked for first remain, and the list is allowed to exceed its limit for them.
    if (oldest == watched_.end()) break;
    // Copied because `pause()` erases the list node that holds the string.
    const std::string oldestKey = *oldest;
    pause(oldestKey, names_.at(oldestKey));
  }
}

void AvahiBrowseSession::unwatch(Name& name) {
  if (name.watchedAt) watched_.erase(*name.watchedAt);
  name.watchedAt.reset();
}

void AvahiBrowseSession::pause(const std::string& key, Name& name) {
  unwatch(name);
  name.freeResolvers();
  name.paused = true;
  // Successive pauses last 30 seconds, then 1, 2, 4 and 8 minutes; the next would be 16 and is
  // held at 15.
  name.pause = name.pause == base::Duration::zero() ? kFirstPause : std::min(name.pause * 2, kLongestPause);
  name.resumeTimer = queue_->postAfter(name.pause, [this, key] { resume(key); });
}

void AvahiBrowseSession::resume(const std::string& key) {
  auto entry = names_.find(key);
  if (entry == names_.end()) return;
  Name& name = entry->second;
  name.resumeTimer = 0;
  if (!name.paused || !name.wanted) return;
  name.paused = false;
  name.waiting = true;
  // Goes to the back of the queue and takes a normal turn. `pause` is kept, so another failure
  // waits longer.
  waiting_.push_back(key);
  startWaiting();
}

void AvahiBrowseSession::clientChanged(AvahiClient*, AvahiClientState state, void* userdata) {
  if (state == AVAHI_CLIENT_FAILURE) static_cast<AvahiBrowseSession*>(userdata)->reportFailure();
}

void AvahiBrowseSession::browserChanged(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                                        AvahiBrowserEvent event, const char* name, const char*, const char*,
                                        AvahiLookupResultFlags, void* userdata) {
  auto* self = static_cast<AvahiBrowseSession*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW:
      if (name) self->instanceAppeared(name, {interface, protocol});
      break;
    case AVAHI_BROWSER_REMOVE:
      if (name) self->instanceLeft(name, {interface, protocol});
      break;
    case AVAHI_BROWSER_FAILURE: self->reportFailure(); break;
    default: break;
  }
}

void AvahiBrowseSession::instanceAppeared(const std::string& key, const Instance& instance) {
  auto entry = names_.find(key);
  if (entry == names_.end()) {
    // The limit applies to new names only; further instances of a known name are still taken in.
    if (names_.size() >= kMaxNames) {
      if (!leftOutLogged_) {
        base::log("Orvanta: découverte : plus de " + std::to_string(kMaxNames) +
                  " noms annoncés à la fois, les suivants sont laissés de côté");
      }
      leftOutLogged_ = true;
      return;
    }
    entry = names_.try_emplace(key).first;
    AvahiBrowseEvent event;
    event.kind = AvahiBrowseEvent::Kind::found;
    event.name = key;
    emit(std::move(event));
  }
  Name& name = entry->second;
  auto [slot, added] = name.instances.try_emplace(instance);
  // The daemon may repeat an announcement; the existing resolver and its address are kept.
  if (!added) return;
  slot->second = std::make_unique<Resolver>(Resolver{this, key});
  // A resolution under way, or one that keeps following its service.
  if (name.wanted && !name.waiting && !name.paused) startResolver(instance, *slot->second);
}

void AvahiBrowseSession::instanceLeft(const std::string& key, const Instance& instance) {
  auto entry = names_.find(key);
  if (entry == names_.end()) return;
  Name& name = entry->second;
  auto slot = name.instances.find(instance);
  if (slot == name.instances.end()) return;
  if (slot->second->resolver) avahi_service_resolver_free(slot->second->resolver);
  name.instances.erase(slot);
  if (name.instances.empty()) {
    // Must come before the erase: the timers, the entry in `watched_` and the count in
    // `resolving_` would otherwise outlive the name.
    quiet(name);
    names_.erase(entry);
    // The log message is armed again only below half the limit, 8192 names, so a count hovering
    // near the limit does not repeat it.
    if (names_.size() < kMaxNames / 2) leftOutLogged_ = false;
    AvahiBrowseEvent event;
    event.kind = AvahiBrowseEvent::Kind::removed;
    // `key` is still read after the erase, so callers must not pass a reference to the map's own
    // key.
    event.name = key;
    emit(std::move(event));
  } else if (name.pending && !name.awaiting()) {
    giveUp(key, name);
  } else if (name.wanted && !name.pending && !name.waiting && !name.paused && !name.alive()) {
    pause(key, name);
  }
  startWaiting();
}

void AvahiBrowseSession::resolverChanged(AvahiServiceResolver* avahiResolver, AvahiIfIndex interface, AvahiProtocol,
                                         AvahiResolverEvent event, const char*, const char*, const char*,
                                         const char*, const AvahiAddress* address, std::uint16_t port,
                                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
  auto* resolver = static_cast<Resolver*>(userdata);
  AvahiBrowseSession* self = resolver->session;
  auto entry = self->names_.find(resolver->name);
  // Ignores a callback whose name has gone or whose resolver is no longer the current one.
  if (entry == self->names_.end() || resolver->resolver != avahiResolver) return;
  Name& name = entry->second;
  const std::string key = resolver->name;
  if (event != AVAHI_RESOLVER_FOUND || !address) {
    if (self->client_ && avahi_client_errno(self->client_) == AVAHI_ERR_TIMEOUT) {
      // Its records have not come yet: the daemon's resolver still waits
      // for them and reports them when they do.
      resolver->timedOut = true;
    } else {
      // The other instances, or a later announcement, may still resolve.
      avahi_service_resolver_free(resolver->resolver);
      resolver->resolver = nullptr;
    }
    // One failed instance does not end the resolution while another still waits for its first
    // answer.
    if (name.pending && !name.awaiting()) {
      self->giveUp(key, name);
    } else if (name.wanted && !name.pending && !name.waiting && !name.paused && !name.alive()) {
      self->pause(key, name);
    }
    self->startWaiting();
    return;
  }
  resolver->timedOut = false;
  resolver->address = socketAddress(*address, interface, port);
  // Port and TXT record belong to the name and not the instance, so the latest answer wins.
  name.port = port;
  name.txt = txtBytes(txt);
  name.pending = false;
  // Its pause keeps growing: a name paused again and again is a name whose
  // answer keeps being of no use.
  self->unwatch(name);
  // Without this the time-out would stay scheduled for a resolution that has already reported.
  if (name.timer) self->queue_->cancel(name.timer);
  name.timer = 0;
  if (name.turn) --self->resolving_;
  name.turn = false;
  AvahiBrowseEvent found;
  found.kind = AvahiBrowseEvent::Kind::resolved;
  found.name = key;
  // Later changes to the records come through here again and are sent under the same request
  // number.
  found.resolution = name.resolution;
  found.addresses = name.addresses();
  found.port = name.port;
  found.txt = name.txt;
  self->emit(std::move(found));
  self->startWaiting();
}

void AvahiBrowseSession::reportFailure() {
  // Reported once per session, whether the client, the browser or both fail.
  if (failed_) return;
  failed_ = true;
  AvahiBrowseEvent event;
  event.kind = AvahiBrowseEvent::Kind::searchFailed;
  emit(std::move(event));
}

void AvahiBrowseSession::emit(AvahiBrowseEvent event) {
  // The sink gets an event that owns its data, so nothing in it points into Avahi's memory, which
  // is only valid during the callback.
  if (!closed_) sink_(std::move(event));
}

}  // namespace pelorin::dnssd
