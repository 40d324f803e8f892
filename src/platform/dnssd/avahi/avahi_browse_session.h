#pragma once
// One search through the Avahi daemon, kept on the Avahi owner thread: its
// client, its service browser and the resolvers of the names it found. It
// merges a name's instances (interface and protocol) into one service, runs
// at most kMaxResolving resolutions at a time (the others queue in order;
// resolutions asked for first go at once) and hands out every result as a
// copy through its sink.
//
// A resolver keeps following its name after its first answer, and after a
// time-out too: the daemon reports the records when they come or change.
// Names whose answer was of no use are watched that way, at most
// kMaxWatched of them; past that the ones watched longest are paused and
// resolved again later, less and less often, so that the daemon never holds
// more resolvers of ours than it allows one client.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "platform/dnssd/service_browser.h"

namespace pelorin::dnssd {

class DaemonSockets;
class MainQueueAvahiPoll;

struct AvahiBrowseEvent {
  enum class Kind { found, removed, resolved, notResolved, searchFailed };
  Kind kind = Kind::found;
  std::string name;
  // The request a resolution answers.
  std::uint64_t resolution = 0;
  std::vector<SocketAddress> addresses;
  std::int64_t port = 0;
  std::optional<Bytes> txt;
};

class AvahiBrowseSession {
 public:
  // Called on the owner thread; it must hand the event over, not act on it.
  using Sink = std::function<void(AvahiBrowseEvent)>;

  // Resolutions waiting on the daemon at one time.
  static constexpr std::size_t kMaxResolving = 32;
  // Names kept at one time; further ones are left out until some leave.
  static constexpr std::size_t kMaxNames = 16384;
  // Names watched without a turn at one time (the daemon allows one client
  // about a thousand objects, and a name has a resolver per interface).
  static constexpr std::size_t kMaxWatched = 256;
  // A paused name is resolved again after this, then twice as long each
  // time, up to kLongestPause.
  static constexpr base::Duration kFirstPause = std::chrono::seconds(30);
  static constexpr base::Duration kLongestPause = std::chrono::minutes(15);

  // Touches nothing of Avahi: may be made on any thread.
  explicit AvahiBrowseSession(Sink sink);
  ~AvahiBrowseSession();
  AvahiBrowseSession(const AvahiBrowseSession&) = delete;
  AvahiBrowseSession& operator=(const AvahiBrowseSession&) = delete;

  // The rest runs on the owner thread, whose queue serves Avahi's poll.
  // `type` and `domain` without their trailing dot; the client's sockets
  // are listed in `sockets`.
  void search(base::MainQueue& ownerQueue, DaemonSockets& sockets, const std::string& type, const std::string& domain);
  // Resolves `name` anew; `resolution` names this request in the results.
  // `first`: at once, without waiting for a turn.
  void resolve(const std::string& name, std::uint64_t resolution, base::Duration timeout, bool first = false);
  // Follows `name` without a turn (see above); its answers keep the
  // resolution last asked for.
  void watch(const std::string& name);
  void stopResolving(const std::string& name);
  // Frees everything; later calls do nothing.
  void close();

 private:
  using Instance = std::pair<AvahiIfIndex, AvahiProtocol>;
  struct Name;
  struct Resolver;

  static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata);
  static void browserChanged(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char*, const char*,
                             AvahiLookupResultFlags, void* userdata);
  static void resolverChanged(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                              const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                              AvahiLookupResultFlags, void* userdata);

  void instanceAppeared(const std::string& name, const Instance& instance);
  void instanceLeft(const std::string& name, const Instance& instance);
  void startWaiting();
  // Starts the resolvers of a name whose resolution runs now.
  void startResolution(const std::string& key, Name& name);
  void startResolver(const Instance& instance, Resolver& resolver);
  // Ends the running resolution of `name` (resolvers, time-out, turn, watch,
  // pause).
  void quiet(Name& name);
  // The asked-for resolution gave nothing: reported, then watched.
  void giveUp(const std::string& key, Name& name);
  void timedOut(const std::string& key);
  // Watches `name` with the resolvers it has, pausing the name watched
  // longest when too many are.
  void keepWatching(const std::string& key, Name& name);
  void unwatch(Name& name);
  // Frees the resolvers of `name` and resolves it again after a pause.
  void pause(const std::string& key, Name& name);
  void resume(const std::string& key);
  void reportFailure();
  void emit(AvahiBrowseEvent event);

  Sink sink_;
  bool closed_ = false;
  bool failed_ = false;
  base::MainQueue* queue_ = nullptr;
  std::unique_ptr<MainQueueAvahiPoll> poll_;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  std::string type_;
  std::string domain_;
  std::map<std::string, Name> names_;
  // Names whose resolution waits for a turn, oldest first; entries that are
  // no longer waiting are skipped.
  std::deque<std::string> waiting_;
  std::size_t resolving_ = 0;
  // Watched names, longest watched first.
  std::list<std::string> watched_;
  bool leftOutLogged_ = false;
};

}  // namespace pelorin::dnssd
