#pragma once
// Finds the TVs on the local network (Google Cast, and AirPlay when switched
// on) and keeps them as one ordered list with a status line beside it. Lives
// as long as the application; everything runs on the main queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cast/cast_device.h"
#include "platform/dnssd/service_browser.h"

namespace pelorin {

// The fixed test entries.
namespace CastLabTarget {
// PELORIN_LAB_CAST_IP: a unicast IPv4 address in canonical dotted form.
std::optional<CastDevice> device(const Environment& environment);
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
};

class CastDiscovery final : private dnssd::BrowserDelegate, private dnssd::ServiceDelegate {
 public:
  using DevicesObserver = std::function<void(const std::vector<CastDevice>&)>;
  using NoteObserver = std::function<void(const std::string&)>;
  using ObserverId = std::uint64_t;

  using Options = CastDiscoveryOptions;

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
  void setNote(std::string note);

  std::vector<CastDevice> devices_;
  std::string note_;
  bool searchFailed_ = false;
  std::optional<CastDevice> labTarget_;
  std::optional<CastDevice> fakeAirPlay_;
  Environment environment_;
  dnssd::BrowserFactory makeBrowser_;
  dnssd::BrowserFactory makeAirPlayBrowser_;
  std::function<ThisMac()> thisMac_;
  std::unique_ptr<dnssd::ServiceBrowser> browser_;
  std::unique_ptr<dnssd::ServiceBrowser> airPlayBrowser_;
  bool airPlayEnabled_ = false;
  std::map<std::string, std::shared_ptr<dnssd::Service>> services_;
  std::map<std::string, std::string> deviceIDs_;

  ObserverId nextObserver_ = 1;
  std::map<ObserverId, DevicesObserver> devicesObservers_;
  std::map<ObserverId, NoteObserver> noteObservers_;
};

}  // namespace pelorin
