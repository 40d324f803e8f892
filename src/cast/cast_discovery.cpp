/*
 * Keeps the list of TVs found on the local network and publishes it, with a status note, to
 * observers. Two browsers, Cast and AirPlay, report names; a name is admitted to services_ and
 * resolved, or held in waiting_ when there is no room. A resolved service becomes a CastDevice in
 * devices_; one that gives no TV moves to parked_, where it is watched and may come back.
 * deviceIDs_ links a service key to its listed device. These collections must be changed together,
 * and a place that comes free must be followed by admitWaiting(). With a queue, publications are
 * grouped and spaced; without one, they go out at once.
 */
#include "cast/cast_discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/utf8_text.h"
#include "base/build_info.h"
#include "base/localized.h"
#include "base/log.h"

namespace pelorin {
namespace {

constexpr const char* kCastType = "_googlecast._tcp.";
constexpr const char* kAirPlayType = "_airplay._tcp.";
constexpr const char* kDomain = "local.";
constexpr auto kResolveTimeout = std::chrono::seconds(8);
// A DNS-SD instance name is one DNS label.
constexpr std::size_t kMaxInstanceName = 63;

// Keys are the service type, '|', then the instance name, so one name announced under both types
// gives two separate entries.
bool isAirPlayKey(const std::string& key) { return key.starts_with(std::string(kAirPlayType) + "|"); }

// The key under which `service` itself is stored in `services`, if it is.
std::optional<std::string> keyOf(const dnssd::Service& service,
                                 const std::map<std::string, std::shared_ptr<dnssd::Service>>& services) {
  for (const char* type : {kCastType, kAirPlayType}) {
    const std::string key = type + std::string("|") + service.name();
    auto stored = services.find(key);
    // The name alone is not enough: a newer object may have taken this key, and a late callback
    // from the older one must not be credited to it.
    if (stored != services.end() && stored->second.get() == &service) return key;
  }
  return std::nullopt;
}

std::string trimmedText(const std::string& text) {
  auto decoded = utf8::decode(text);
  // Text that is not UTF-8 comes back unchanged; the address check in CastLabTarget::device then
  // refuses it.
  if (!decoded) return text;
  return utf8::encode(utf8::trimmed(*decoded, utf8::isSpaceOrNewline));
}

// One decimal part of an IPv4 address in its single spelling: "0" and "255" pass, "", "007" and
// "256" do not. The limit of three digits also keeps std::stoi within range.
bool canonicalByte(const std::string& piece) {
  if (piece.empty() || piece.size() > 3) return false;
  if (!std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (piece.size() > 1 && piece[0] == '0') return false;
  return std::stoi(piece) <= 255;
}

// Numeric host text of socket-address bytes; nothing when they are not one.
std::optional<std::string> numericHost(const dnssd::SocketAddress& bytes) {
  sockaddr_storage storage{};
  // Both bounds come before the copy: enough bytes to read the family, and no more than the
  // storage holds.
  if (bytes.size() < sizeof(sa_family_t) || bytes.size() > sizeof storage) return std::nullopt;
  std::memcpy(&storage, bytes.data(), bytes.size());
  const socklen_t length = socklen_t(bytes.size());
  // The length must be exactly that of the family's structure, and any family other than the two
  // IP ones is refused.
  if (storage.ss_family == AF_INET ? length != sizeof(sockaddr_in)
      : storage.ss_family == AF_INET6 ? length != sizeof(sockaddr_in6)
                                      : true) {
    return std::nullopt;
  }
  char host[1025] = {};
  // NI_NUMERICHOST formats the address without asking a name server, so the callback does not wait
  // on the network. An IPv6 link-local result may carry a "%" scope.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return std::nullopt;
  }
  return std::string(host);
}

// Names in the user's collation order, letter case ignored.
class NameOrder {
 public:
  NameOrder() {
    // An empty locale name selects the user's settings. If neither locale can be made, compare()
    // falls back to plain code order.
    collation_ = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "", locale_t(0));
    if (!collation_) collation_ = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  }
  ~NameOrder() {
    if (collation_) freelocale(collation_);
  }
  NameOrder(const NameOrder&) = delete;
  NameOrder& operator=(const NameOrder&) = delete;

  // Computed once per device before sorting, so decoding and lower-casing are not repeated at each
  // comparison. A name that cannot be decoded is widened byte by byte and still gets a position.
  std::wstring key(const std::string& name) const {
    auto decoded = utf8::decode(utf8::lowercased(name));
    std::wstring wide;
    if (decoded) {
      for (char32_t c : *decoded) wide += wchar_t(c);
    } else {
      for (unsigned char c : name) wide += wchar_t(c);
    }
    return wide;
  }

  int compare(const std::wstring& a, const std::wstring& b) const {
    if (!collation_) return a.compare(b);
    return wcscoll_l(a.c_str(), b.c_str(), collation_);
  }

 private:
  locale_t collation_ = locale_t(0);
};

void sortDevices(std::vector<CastDevice>& devices) {
  static const NameOrder order;
  std::vector<std::pair<std::wstring, CastDevice>> keyed;
  keyed.reserve(devices.size());
  // The key is built from the name before emplace_back moves the device; std::move by itself moves
  // nothing.
  for (auto& device : devices) keyed.emplace_back(order.key(device.name), std::move(device));
  // Cast devices come before AirPlay ones, then names decide. The stable sort leaves equal names
  // in their existing order, so they do not swap places between publications.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.kind != b.second.kind) return a.second.kind == CastDevice::Kind::cast;
    return order.compare(a.first, b.first) < 0;
  });
  devices.clear();
  for (auto& [key, device] : keyed) devices.push_back(std::move(device));
}

}  // namespace

// The lab identifier must stay equal to the one the two CastLabTarget functions compare with, or
// lab builds lose their test devices.
std::optional<std::string> defaultBundleIdentifier() {
  if (base::isLabBuild()) return std::string("app.pelorin.mac.lab");
  return std::string("app.pelorin.mac");
}

std::optional<CastDevice> CastLabTarget::device(const Environment& environment,
                                                const std::optional<std::string>& bundleIdentifier) {
  // Any other build would cast to whatever a variable of the environment says.
  if (bundleIdentifier != "app.pelorin.mac.lab") return std::nullopt;
  auto value = environment.find("PELORIN_LAB_CAST_IP");
  if (value == environment.end()) return std::nullopt;
  const std::string text = trimmedText(value->second);

  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (pieces.size() != 4 || !std::all_of(pieces.begin(), pieces.end(), canonicalByte)) return std::nullopt;
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  const int first = std::stoi(pieces[0]);
  if (first == 0 || first == 127 || first >= 224) return std::nullopt;

  CastDevice device;
  device.id = "lab-ipv4:" + text + ":8009";
  device.name = "Chromecast (test VPN)";
  device.host = text;
  device.port = 8009;
  device.kind = CastDevice::Kind::cast;
  return device;
}

// This device goes straight into the list, without the own-computer and address checks of a
// resolved service; its loopback host would fail them by default.
std::optional<CastDevice> CastLabTarget::fakeAirPlay(const Environment& environment,
                                                     const std::optional<std::string>& bundleIdentifier) {
  if (bundleIdentifier != "app.pelorin.mac.lab") return std::nullopt;
  auto fake = environment.find("ORVANTA_AIRPLAY_FAKE");
  if (fake == environment.end() || fake->second != "1") return std::nullopt;
  CastDevice device;
  device.id = "airplay:fake-dev";
  device.name = "Fausse TV AirPlay (dev)";
  device.host = "127.0.0.1";
  device.port = 7000;
  device.kind = CastDevice::Kind::airplay;
  device.airPlay = AirPlayReceiver::parse({});
  return device;
}

CastDiscovery::CastDiscovery(Environment environment, dnssd::BrowserFactory makeBrowser,
                             dnssd::BrowserFactory makeAirPlayBrowser, Options options)
    : note_(L("Recherche sur le réseau local…")),
      labTarget_(CastLabTarget::device(environment, options.bundleIdentifier)),
      fakeAirPlay_(CastLabTarget::fakeAirPlay(environment, options.bundleIdentifier)),
      environment_(std::move(environment)),
      makeBrowser_(std::move(makeBrowser)),
      makeAirPlayBrowser_(std::move(makeAirPlayBrowser)),
      thisMac_(std::move(options.thisMac)),
      queue_(options.queue),
      castToThisComputer_(options.castToThisComputer) {
  // The test address is listed from construction on, before any search.
  restoreLabTarget();
}

CastDiscovery::~CastDiscovery() {
  stop();
  // The pending publication belongs to a list that is going away. Its handler also checks life_
  // before using the object.
  if (queue_ && publishTimer_ != 0) queue_->cancel(publishTimer_);
}

void CastDiscovery::start() {
  // A browser in place means the search is running, so a second start() changes nothing. After
  // stop() or a failed search the pointer is empty and start() works again.
  if (browser_) return;
  searchFailed_ = false;
  restoreLabTarget();
  restoreFakeAirPlay();
  if (makeBrowser_) browser_ = makeBrowser_();
  if (!browser_) return;
  // The delegate is set before the search starts, so that no early result is missed.
  browser_->setDelegate(this);
  setNote(labTarget_ ? L("Adresse de test disponible · recherche locale…") : L("Recherche sur le réseau local…"));
  browser_->search(kCastType, kDomain);
  startAirPlay();
}

void CastDiscovery::startAirPlay() {
  // Can be called repeatedly: it does nothing when AirPlay is off, already searching, or has no
  // factory.
  if (!airPlayEnabled_ || airPlayBrowser_ || !makeAirPlayBrowser_) return;
  airPlayBrowser_ = makeAirPlayBrowser_();
  if (!airPlayBrowser_) return;
  airPlayBrowser_->setDelegate(this);
  airPlayBrowser_->search(kAirPlayType, kDomain);
}

void CastDiscovery::stop() {
  // Moving the pointer out empties browser_ first, so a callback arriving during the stop is no
  // longer recognised by typeOf(). devices_ is left alone: the list stays visible after a stop.
  if (auto browser = std::move(browser_)) {
    browser->setDelegate(nullptr);
    browser->stop();
  }
  stopAirPlay();
  // Must follow stopAirPlay(), which can admit waiting Cast names into services_; this loop stops
  // those as well.
  for (auto* stored : {&services_, &parked_}) {
    for (auto& [key, service] : *stored) {
      service->setDelegate(nullptr);
      service->stop();
    }
    stored->clear();
  }
  firstKeys_.clear();
  deviceIDs_.clear();
  dropWaiting([](const std::string&) { return true; });
}

void CastDiscovery::stopAirPlay() {
  if (auto browser = std::move(airPlayBrowser_)) {
    browser->setDelegate(nullptr);
    browser->stop();
  }
  for (auto* stored : {&services_, &parked_}) {
    for (auto it = stored->begin(); it != stored->end();) {
      // Cast services are left running, since this also serves when AirPlay alone is switched off
      // or fails.
      if (!isAirPlayKey(it->first)) {
        ++it;
        continue;
      }
      it->second->setDelegate(nullptr);
      it->second->stop();
      deviceIDs_.erase(it->first);
      it = stored->erase(it);
    }
  }
  // Waiting AirPlay names go before admitWaiting(), which would otherwise start resolving them.
  // Listed AirPlay devices are not removed here; callers that want them gone do it themselves.
  dropWaiting(isAirPlayKey);
  admitWaiting();
}

void CastDiscovery::dropWaiting(const std::function<bool(const std::string& key)>& matching) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!matching(it->key)) {
      ++it;
      continue;
    }
    // The index entry goes first, because its key is read from the queue element erased next.
    // waitingByKey_ holds iterators into waiting_, so neither may outlive the other.
    waitingByKey_.erase(it->key);
    it = waiting_.erase(it);
  }
}

void CastDiscovery::setKnownTVs(std::function<bool(const std::string& instanceName)> known) {
  knownTV_ = std::move(known);
}

bool CastDiscovery::knownKey(const std::string& key) const {
  // Known names are Cast instance names, so an AirPlay key never takes priority, even under the
  // same name.
  if (!knownTV_ || isAirPlayKey(key)) return false;
  // Cuts at the first '|', the one after the type; a name that contains '|' itself stays whole.
  return knownTV_(key.substr(key.find('|') + 1));
}

void CastDiscovery::setAirPlayEnabled(bool enabled) {
  if (enabled == airPlayEnabled_) return;
  airPlayEnabled_ = enabled;
  if (!enabled) {
    stopAirPlay();
    // Removes the fake device too, which has this kind but no service behind it.
    removeDevices([](const CastDevice& device) { return device.kind == CastDevice::Kind::airplay; });
    return;
  }
  restoreFakeAirPlay();
  // Real AirPlay browsing runs only alongside the Cast search; if that is stopped, start() will
  // launch both.
  if (browser_) startAirPlay();
}

void CastDiscovery::restoreLabTarget() {
  if (!labTarget_) return;
  // Removing before adding keeps a single entry however often this is called.
  removeDevices([&](const CastDevice& device) { return device.id == labTarget_->id; });
  devices_.push_back(*labTarget_);
  publishDevices();
}

void CastDiscovery::restoreFakeAirPlay() {
  if (!airPlayEnabled_ || !fakeAirPlay_) return;
  removeDevices([&](const CastDevice& device) { return device.id == fakeAirPlay_->id; });
  devices_.push_back(*fakeAirPlay_);
  publishDevices();
}

// Browsers are told apart by address. One that has been replaced or stopped gives an empty type,
// and its callbacks are dropped.
std::string CastDiscovery::typeOf(const dnssd::ServiceBrowser& browser) const {
  if (&browser == browser_.get()) return kCastType;
  if (&browser == airPlayBrowser_.get()) return kAirPlayType;
  return {};
}

void CastDiscovery::browserDidFind(dnssd::ServiceBrowser& browser, std::shared_ptr<dnssd::Service> service, bool) {
  const std::string type = typeOf(browser);
  if (type.empty() || !service) return;
  const std::string& name = service->name();
  // Instance names come from anyone on the network: one DNS label of text.
  if (name.empty() || name.size() > kMaxInstanceName || utf8::displayName(name).empty()) return;
  const std::string key = type + "|" + name;

  if (auto stored = services_.find(key); stored != services_.end()) {
    // The same object reported again is already being handled; resolving it anew would gain
    // nothing.
    if (stored->second == service) return;
    auto old = takeService(key);
    old->setDelegate(nullptr);
    old->stop();
    forget(key, name);
    // The replacement takes the place its predecessor just gave up, so there is no check for room.
    return admit(key, std::move(service));
  }
  if (auto parked = parked_.find(key); parked != parked_.end()) {
    if (parked->second == service) return;  // still watched
    parked->second->setDelegate(nullptr);
    parked->second->stop();
    parked_.erase(parked);
    // Unlike a replaced service, a parked one held no place, so the new object goes on through the
    // ordinary checks below.
    forget(key, name);
  }
  // The user's own TVs go ahead of whatever fills the list.
  const bool known = knownKey(key);
  if (auto waiting = waitingByKey_.find(key); waiting != waitingByKey_.end()) {
    if (!known) {
      waiting->second->service = std::move(service);  // keeps its turn
      return;
    }
    // A name that has become known since it was queued leaves the queue and is admitted at once.
    waiting_.erase(waiting->second);
    waitingByKey_.erase(waiting);
  }
  // A flood of names must not grow the list, the resolutions and the work
  // of every publication without bound: past the cap, names wait.
  if (known || hasRoom()) return admit(key, std::move(service));
  if (waiting_.size() >= kMaxWaiting) return ignoredForCap(name);
  waiting_.push_back({key, std::move(service)});
  // Stored so that a removal need not search the queue. It relies on waiting_ keeping iterators
  // valid while other elements come and go.
  waitingByKey_[key] = std::prev(waiting_.end());
}

void CastDiscovery::admit(const std::string& key, std::shared_ptr<dnssd::Service> service) {
  const bool known = knownKey(key);
  // A Cast device's id is its instance name, known already. An AirPlay id depends on the TXT
  // record and is entered once the service resolves.
  if (!isAirPlayKey(key)) deviceIDs_[key] = service->name();
  services_[key] = service;
  if (known) firstKeys_.insert(key);
  // The service is in services_ before resolution starts, so its callbacks can find it through
  // keyOf().
  service->setDelegate(this);
  service->resolve(kResolveTimeout, known ? dnssd::Service::Turn::first : dnssd::Service::Turn::inOrder);
}

void CastDiscovery::admitWaiting() {
  while (hasRoom() && !waiting_.empty()) {
    // The entry leaves both the queue and its index before admit() runs, so a name is never
    // waiting and admitted at the same time.
    Waiting next = std::move(waiting_.front());
    waiting_.pop_front();
    waitingByKey_.erase(next.key);
    admit(next.key, std::move(next.service));
  }
  // The total is logged once the queue has drained. The reset lets the next overflow log its first
  // name again.
  if (ignoredForCap_ > 0 && waiting_.empty()) {
    base::log("Orvanta: découverte : " + std::to_string(ignoredForCap_) +
              " appareil(s) annoncé(s) ignoré(s) tant que la liste d’attente était pleine");
    ignoredForCap_ = 0;
  }
}

void CastDiscovery::passOver(std::string key) {
  auto service = takeService(key);
  if (!service) return;
  forget(key, service->name());
  // Its records may still come, or change (a TV that announced itself
  // before its address, an answer spoofed before the TV's own): the name
  // stays watched, without a place.
  service->watch();
  // The delegate stays set, so a later record reaches serviceDidResolveAddress(), which can unpark
  // the service. Parking comes before admitWaiting() hands the freed place on.
  parked_[key] = std::move(service);
  admitWaiting();
}

// Frees the place but neither stops the service nor touches deviceIDs_: callers either stop it or
// park it, then call forget().
std::shared_ptr<dnssd::Service> CastDiscovery::takeService(const std::string& key) {
  auto stored = services_.find(key);
  if (stored == services_.end()) return nullptr;
  auto service = std::move(stored->second);
  services_.erase(stored);
  firstKeys_.erase(key);
  return service;
}

bool CastDiscovery::unpark(const std::string& key) {
  auto parked = parked_.find(key);
  if (parked == parked_.end()) return false;
  auto service = std::move(parked->second);
  parked_.erase(parked);
  // Returns true when the service has a place again and the caller may use the record it just
  // received.
  if (knownKey(key) || hasRoom()) {
    if (!isAirPlayKey(key)) deviceIDs_[key] = service->name();
    if (knownKey(key)) firstKeys_.insert(key);
    services_[key] = std::move(service);
    return true;
  }
  // Resolved anew in its turn; watched until then.
  service->watch();
  // No room: it joins the end of the queue, and the current record goes unused because admit()
  // will resolve again.
  waiting_.push_back({key, std::move(service)});
  waitingByKey_[key] = std::prev(waiting_.end());
  return false;
}

// True only while the key's device is really in devices_; an entry in deviceIDs_ alone can mean
// that resolution is still under way.
bool CastDiscovery::listed(const std::string& key) const {
  auto entry = deviceIDs_.find(key);
  if (entry == deviceIDs_.end()) return false;
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const CastDevice& device) { return device.id == entry->second; });
}

void CastDiscovery::browserDidRemove(dnssd::ServiceBrowser& browser, std::shared_ptr<dnssd::Service> service, bool) {
  const std::string type = typeOf(browser);
  if (type.empty() || !service) return;
  const std::string name = service->name();
  const std::string key = type + "|" + name;
  if (auto waiting = waitingByKey_.find(key); waiting != waitingByKey_.end()) {
    // Never admitted: it stands for no record.
    waiting_.erase(waiting->second);
    waitingByKey_.erase(waiting);
    return;
  }
  // Looked up by key, not by object: whatever is stored under the removed name goes.
  if (auto removed = takeService(key)) {
    removed->setDelegate(nullptr);
    removed->stop();
  }
  if (auto parked = parked_.find(key); parked != parked_.end()) {
    parked->second->setDelegate(nullptr);
    parked->second->stop();
    parked_.erase(parked);
  }
  forget(key, name);
  admitWaiting();
}

void CastDiscovery::ignoredForCap(const std::string& name) {
  // Counts each ignored name but logs the first one only, so a flood of names does not flood the
  // log. admitWaiting() reports the total.
  if (ignoredForCap_++ > 0) return;
  base::log("Orvanta: découverte : " + std::to_string(kMaxWaiting) + " appareils annoncés attendent déjà : « " +
            base::sanitizedForLog(name, 80) + " » et les suivants sont ignorés");
}

void CastDiscovery::forget(const std::string& key, const std::string& name) {
  std::string id;
  if (auto entry = deviceIDs_.find(key); entry != deviceIDs_.end()) {
    id = entry->second;
    deviceIDs_.erase(entry);
  } else if (isAirPlayKey(key)) {
    // Without an entry the AirPlay id is unknown, so there is nothing to remove. For Cast the name
    // serves as the id.
    return;
  } else {
    id = name;
  }
  // Several keys can lead to one device, such as two AirPlay names announcing the same identifier.
  // It stays listed until the last of them is forgotten.
  for (const auto& [otherKey, otherID] : deviceIDs_) {
    if (otherID == id) return;
  }
  removeDevices([&](const CastDevice& device) { return device.id == id; });
}

void CastDiscovery::browserDidNotSearch(dnssd::ServiceBrowser& browser) {
  if (&browser == airPlayBrowser_.get()) {
    // An AirPlay failure leaves the Cast search and its devices as they are.
    stopAirPlay();
    removeDevices([](const CastDevice& device) { return device.kind == CastDevice::Kind::airplay; });
    restoreFakeAirPlay();
    return;
  }
  if (&browser != browser_.get()) return;
  // A Cast failure ends both searches and empties the list; only the test devices are put back.
  // stop() also clears browser_, which allows another start().
  stop();
  searchFailed_ = true;
  devices_.clear();
  publishDevices();
  restoreLabTarget();
  restoreFakeAirPlay();
  setNote(labTarget_ ? L("Recherche locale indisponible · adresse de test disponible.")
                     : L("Recherche indisponible. Vérifie l’accès au réseau local dans Réglages Système."));
}

void CastDiscovery::serviceDidResolveAddress(dnssd::Service& service) {
  std::optional<std::string> stored = keyOf(service, services_);
  if (!stored) {
    stored = keyOf(service, parked_);
    // A service found in neither map was replaced, removed or is waiting its turn; its record is
    // ignored.
    if (!stored || !unpark(*stored)) return;
  }
  const std::string key = *stored;
  const bool airPlay = isAirPlayKey(key);
  if (!(airPlay ? airPlayBrowser_ : browser_)) return;

  auto addresses = service.addresses();
  // Puts IPv4 first, since its socket address is the shorter one, so it is preferred as host.
  // Within a family the given order is kept.
  std::stable_sort(addresses.begin(), addresses.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  // Read again at each resolution, because this computer's addresses can change while the search
  // runs.
  const ThisMac thisMac = thisMac_();
  std::vector<std::string> hosts;
  std::optional<std::string> usable;
  for (const auto& address : addresses) {
    auto text = numericHost(address);
    if (!text) continue;
    // The first acceptable address becomes the host. All readable ones are still collected for the
    // own-computer check, and the text is moved only after this test.
    if (!usable && reachableTV(*text, thisMac)) usable = *text;
    hosts.push_back(std::move(*text));
  }
  const std::int64_t port = service.port();
  if (!usable || port <= 0) {
    // A record pointing at this computer (its printer service, say) or at an
    // address no TV has is no TV. A listed TV keeps its last good record.
    if (!listed(key)) passOver(key);
    return;
  }
  const std::string host = *usable;
  const auto data = service.txtRecordData();
  const TxtDictionary txt = data ? dnssd::dictionaryFromTxtRecord(*data) : TxtDictionary{};
  const std::string name = service.name();

  std::optional<CastDevice> device;
  if (airPlay) {
    // The identifier may differ from the last record's, so the device listed under the old one
    // goes first, unless another key still leads to it.
    forget(key, name);
    device = CastDevice::airplay(name, host, port, txt, hosts, environment_, thisMac);
    if (!device) return passOver(key);
    deviceIDs_[key] = device->id;
    // The same receiver may already be listed through another name; the newest record replaces it.
    removeDevices([&](const CastDevice& listed) { return listed.id == device->id; });
  } else {
    // Done before the new record is judged, so a TV that now announces no video output also leaves
    // the list.
    removeDevices([&](const CastDevice& listed) { return listed.id == name; });
    device = CastDevice::announced(name, host, port, txt);
    if (!device) return passOver(key);
  }
  devices_.push_back(std::move(*device));
  if (queue_) {
    // Sorted once per publication, not once per resolution.
    sortPending_ = true;
    publishDevices();
  } else {
    // Without a queue nothing is grouped: observers get the new device at once, then the sorted
    // list.
    publishDevices();
    sortDevices(devices_);
    publishDevices();
  }

  // Counts all of devices_, test entries included.
  const std::size_t count = devices_.size();
  setNote(count == 1 ? L("1 appareil trouvé") : L(count, " appareils trouvés"));
}

void CastDiscovery::serviceDidNotResolve(dnssd::Service& service) {
  const std::optional<std::string> stored = keyOf(service, services_);
  // A listed TV keeps its last record when a later resolution fails; an unlisted one gives up its
  // place.
  if (!stored || listed(*stored)) return;
  passOver(*stored);
}

void CastDiscovery::setDevices(std::vector<CastDevice> devices) {
  devices_ = std::move(devices);
  // The caller's order is kept: without this reset, a sort still pending would rearrange the list
  // on publication.
  sortPending_ = false;
  publishNow();
}

void CastDiscovery::removeDevices(const std::function<bool(const CastDevice&)>& matching) {
  std::erase_if(devices_, matching);
  // Publishes even when nothing matched; with a queue these calls merge into one.
  publishDevices();
}

void CastDiscovery::publishDevices() {
  if (!queue_) return publishNow();
  // An armed timer will send the list as it stands when it fires, so later changes need no timer
  // of their own.
  if (publishTimer_ != 0) return;
  base::Duration wait = base::Duration::zero();
  // Waits for what is left of the interval: a quarter of the way through, three quarters remain.
  // Once the interval has passed the difference is negative and becomes zero.
  if (lastPublished_) wait = std::max(base::Duration::zero(), *lastPublished_ + kPublishInterval - queue_->now());
  std::weak_ptr<int> alive = life_;
  // Even at once it waits for the end of the current callback, so one
  // resolution's removal, addition and sort go out together.
  publishTimer_ = queue_->postAfter(wait, [this, alive] {
    if (alive.expired()) return;
    // Cleared before publishing, so that publishNow() does not try to cancel the timer that is
    // running.
    publishTimer_ = 0;
    publishNow();
  });
}

void CastDiscovery::publishNow() {
  // An immediate publication covers whatever the armed timer was going to send.
  if (queue_ && publishTimer_ != 0) queue_->cancel(publishTimer_);
  publishTimer_ = 0;
  if (sortPending_) sortDevices(devices_);
  sortPending_ = false;
  if (queue_) lastPublished_ = queue_->now();
  // Works on a copy, so an observer may add or remove observers while being called. The contains()
  // check skips one removed by an earlier observer; one just added waits for the next publication.
  auto observers = devicesObservers_;
  for (auto& [id, observer] : observers) {
    if (devicesObservers_.contains(id)) observer(devices_);
  }
}

bool CastDiscovery::reachableTV(const std::string& host, const ThisMac& thisMac) const {
  // The scope is cut because inet_pton refuses it and identifiers are stored without one.
  const std::string bare = utf8::lowercased(host.substr(0, host.find('%')));
  std::optional<std::uint32_t> v4;
  bool loopback = false;
  in_addr four{};
  in6_addr six{};
  if (inet_pton(AF_INET, bare.c_str(), &four) == 1) {
    v4 = ntohl(four.s_addr);
  } else if (inet_pton(AF_INET6, bare.c_str(), &six) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&six)) {
      std::uint32_t raw = 0;
      std::memcpy(&raw, &six.s6_addr[12], sizeof raw);
      v4 = ntohl(raw);
    } else {
      if (IN6_IS_ADDR_UNSPECIFIED(&six) || IN6_IS_ADDR_MULTICAST(&six)) return false;
      loopback = IN6_IS_ADDR_LOOPBACK(&six);
    }
  } else {
    return false;
  }
  if (v4) {
    const std::uint32_t first = *v4 >> 24;
    // 0/8 "this network", 224/4 multicast, 240/4 reserved and broadcast.
    if (first == 0 || first >= 224) return false;
    loopback = first == 127;
  }
  // This option admits loopback and the computer's own addresses, but not the ranges already
  // refused above.
  if (castToThisComputer_) return true;
  return !loopback && !thisMac.identifiers.contains(bare);
}

void CastDiscovery::setNote(std::string note) {
  note_ = std::move(note);
  // Same copy and check as in publishNow(), for the same reason. Observers are called even when
  // the text has not changed.
  auto observers = noteObservers_;
  for (auto& [id, observer] : observers) {
    if (noteObservers_.contains(id)) observer(note_);
  }
}

CastDiscovery::ObserverId CastDiscovery::observeDevices(DevicesObserver observer) {
  // The observer is not called on registration; it hears of the next publication.
  devicesObservers_[nextObserver_] = std::move(observer);
  return nextObserver_++;
}

CastDiscovery::ObserverId CastDiscovery::observeNote(NoteObserver observer) {
  noteObservers_[nextObserver_] = std::move(observer);
  return nextObserver_++;
}

void CastDiscovery::removeObserver(ObserverId id) {
  // Both kinds of observer draw ids from one counter, so an id exists in at most one map and
  // erasing from both is enough. An unknown id does nothing.
  devicesObservers_.erase(id);
  noteObservers_.erase(id);
}

}  // namespace pelorin
