#pragma once
// Finds the TVs on the local network (Google Cast, and AirPlay when switched
// on) and keeps them as one ordered list with a status line beside it. Lives
// as long as the application; everything runs on the main queue.
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/main_queue.h"
#include "cast/cast_device.h"
#include "platform/dnssd/service_browser.h"

namespace pelorin {

// The fixed test entries.
namespace CastLabTarget {
// PELORIN_LAB_CAST_IP, for the lab build's identity only: a unicast IPv4
// address in canonical dotted form.
std::optional<CastDevice> device(const Environment& environment,
                                 const std::optional<std::string>& bundleIdentifier);
// The lab build's fake AirPlay TV, with ORVANTA_AIRPLAY_FAKE=1.
std::optional<CastDevice> fakeAirPlay(const Environment& environment,
                                      const std::optional<std::string>& bundleIdentifier);
}  // namespace CastLabTarget

// "app.pelorin.mac.lab" in the lab build.
std::optional<std::string> defaultBundleIdentifier();

struct CastDiscoveryOptions {
  // The application's identity; the lab build's one enables the fake TV.
  std::optional<std::string> bundleIdentifier = defaultBundleIdentifier();
  // This computer, read anew for every AirPlay resolution.
  std::function<ThisMac()> thisMac = [] { return ThisMac::current(); };
  // Spaces the list's publications (at most one per kPublishInterval on its
  // clock); none: every change is published at once.
  base::MainQueue* queue = nullptr;
  // Records pointing at this computer (loopback, its own addresses) are
  // ignored unless set: only test builds, whose TVs listen on loopback.
  bool castToThisComputer = false;
};

class CastDiscovery final : private dnssd::BrowserDelegate, private dnssd::ServiceDelegate {
 public:
  using DevicesObserver = std::function<void(const std::vector<CastDevice>&)>;
  using NoteObserver = std::function<void(const std::string&)>;
  using ObserverId = std::uint64_t;

  using Options = CastDiscoveryOptions;

  static constexpr base::Duration kPublishInterval = std::chrono::milliseconds(100);
  // Names that can still become a listed TV (being resolved, or listed) at
  // one time. A name that resolves to no TV, or not at all, stops counting
  // and is watched: when its records come or change, it is resolved again
  // (at once when there is room, else in its turn). Names announced while
  // the count is full wait their turn, in order. The TVs the user knows
  // (see setKnownTVs()) are resolved ahead of all and do not count.
  static constexpr std::size_t kMaxServices = 100;
  // Names waiting for a turn; past this, new names are ignored (with a log
  // line) until they are announced again.
  static constexpr std::size_t kMaxWaiting = 16384;

  // `makeAirPlayBrowser` empty: AirPlay browsing never starts.
  CastDiscovery(Environment environment, dnssd::BrowserFactory makeBrowser,
                dnssd::BrowserFactory makeAirPlayBrowser = {}, Options options = {});
  ~CastDiscovery() override;
  CastDiscovery(const CastDiscovery&) = delete;
  CastDiscovery& operator=(const CastDiscovery&) = delete;

  void start();
  // The list and the status line stay as they are.
  void stop();
  void setAirPlayEnabled(bool enabled);
  // Whether a Cast instance name is that of a TV the user already knows:
  // such names are resolved and listed ahead of every other, whatever fills
  // the list. Asked once per announcement.
  void setKnownTVs(std::function<bool(const std::string& instanceName)> known);

  // Names counting toward kMaxServices, names watched after an answer of no
  // use, and names waiting for their turn.
  std::size_t placesTaken() const { return services_.size() - firstKeys_.size(); }
  std::size_t watching() const { return parked_.size(); }
  std::size_t waiting() const { return waiting_.size(); }

  const std::vector<CastDevice>& devices() const { return devices_; }
  // Others may replace the list (the session model empties it around a
  // restart); observers are told as for any change.
  void setDevices(std::vector<CastDevice> devices);
  const std::string& note() const { return note_; }
  // The last search could not run (its note says why); start() clears it.
  bool searchFailed() const { return searchFailed_; }
  bool running() const { return browser_ != nullptr; }
  bool airPlayEnabled() const { return airPlayEnabled_; }
  const std::optional<CastDevice>& labTarget() const { return labTarget_; }
  const std::optional<CastDevice>& fakeAirPlay() const { return fakeAirPlay_; }

  // Observers are called with every published value, in order.
  ObserverId observeDevices(DevicesObserver observer);
  ObserverId observeNote(NoteObserver observer);
  void removeObserver(ObserverId id);

  // The variables discovery reads, taken from the process environment.
  static Environment processEnvironment();

 private:
  void browserDidFind(dnssd::ServiceBrowser& browser, std::shared_ptr<dnssd::Service> service,
                      bool moreComing) override;
  void browserDidRemove(dnssd::ServiceBrowser& browser, std::shared_ptr<dnssd::Service> service,
                        bool moreComing) override;
  void browserDidNotSearch(dnssd::ServiceBrowser& browser) override;
  void serviceDidResolveAddress(dnssd::Service& service) override;
  void serviceDidNotResolve(dnssd::Service& service) override;

  void startAirPlay();
  void stopAirPlay();
  void forget(const std::string& key, const std::string& name);
  void restoreLabTarget();
  void restoreFakeAirPlay();

  // Browser of `browser`'s kind: "_googlecast._tcp." or "_airplay._tcp.";
  // empty when it is no current browser.
  std::string typeOf(const dnssd::ServiceBrowser& browser) const;
  void removeDevices(const std::function<bool(const CastDevice&)>& matching);
  void publishDevices();
  void publishNow();
  void setNote(std::string note);
  // False for an address no TV can have: loopback, unspecified, multicast,
  // broadcast, or one of this computer's own.
  bool reachableTV(const std::string& host, const ThisMac& thisMac) const;
  void ignoredForCap(const std::string& name);
  // Stores the service under its key and starts resolving it.
  void admit(const std::string& key, std::shared_ptr<dnssd::Service> service);
  // Admits waiting names while there is room.
  void admitWaiting();
  // The name gave no TV: it stops counting toward the cap and is watched.
  void passOver(std::string key);
  // Takes the service stored under `key` out of `services_`.
  std::shared_ptr<dnssd::Service> takeService(const std::string& key);
  bool hasRoom() const { return placesTaken() < kMaxServices; }
  // A Cast key of a TV the user knows.
  bool knownKey(const std::string& key) const;
  // A watched name's records came again: listed when there is room (or
  // known), else in its turn. False when it waits.
  bool unpark(const std::string& key);
  // True when the record this key stands for is in the list.
  bool listed(const std::string& key) const;
  void dropWaiting(const std::function<bool(const std::string& key)>& matching);

  std::vector<CastDevice> devices_;
  std::string note_;
  bool searchFailed_ = false;
  std::optional<CastDevice> labTarget_;
  std::optional<CastDevice> fakeAirPlay_;
  Environment environment_;
  dnssd::BrowserFactory makeBrowser_;
  dnssd::BrowserFactory makeAirPlayBrowser_;
  std::function<ThisMac()> thisMac_;
  base::MainQueue* queue_;
  bool castToThisComputer_;
  base::MainQueue::TimerId publishTimer_ = 0;
  std::optional<base::TimePoint> lastPublished_;
  bool sortPending_ = false;
  std::size_t ignoredForCap_ = 0;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
  std::unique_ptr<dnssd::ServiceBrowser> browser_;
  std::unique_ptr<dnssd::ServiceBrowser> airPlayBrowser_;
  bool airPlayEnabled_ = false;
  std::map<std::string, std::shared_ptr<dnssd::Service>> services_;
  // The keys in `services_` of TVs the user knows: they take no place.
  std::set<std::string> firstKeys_;
  // Names whose answer was of no use, watched without a place.
  std::map<std::string, std::shared_ptr<dnssd::Service>> parked_;
  std::function<bool(const std::string&)> knownTV_;
  std::map<std::string, std::string> deviceIDs_;
  // Names announced while `services_` was full, oldest first.
  struct Waiting {
    std::string key;
    std::shared_ptr<dnssd::Service> service;
  };
  std::list<Waiting> waiting_;
  std::unordered_map<std::string, std::list<Waiting>::iterator> waitingByKey_;

  ObserverId nextObserver_ = 1;
  std::map<ObserverId, DevicesObserver> devicesObservers_;
  std::map<ObserverId, NoteObserver> noteObservers_;
};

}  // namespace pelorin
