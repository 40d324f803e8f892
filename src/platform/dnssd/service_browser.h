#pragma once
// DNS-SD browsing and resolving. A browser reports services of one type as
// they are announced and withdrawn; each service resolves to socket
// addresses, a port and its raw TXT record. Everything the caller sees, the
// callbacks included, happens on the main queue. A delegate may stop or destroy the
// browser or service that is calling it: backends touch nothing afterwards.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"

namespace pelorin::dnssd {

// A socket address as the system hands it over: the bytes of a sockaddr_in
// (16 bytes) or a sockaddr_in6 (28 bytes, with its scope for link-local).
using SocketAddress = Bytes;
// A decoded TXT record: key text to raw value bytes.
using TxtDictionary = std::map<std::string, Bytes>;

class Service;

class ServiceDelegate {
 public:
  virtual ~ServiceDelegate() = default;
  // A resolution completed; it may complete again later with new data, for
  // as long as the service resolves or is watched.
  virtual void serviceDidResolveAddress(Service& service) = 0;
  // The resolution asked for gave nothing within its time-out, or every
  // attempt failed. The service then watches the name (see watch()): its
  // records arriving or changing later are reported as a resolution.
  virtual void serviceDidNotResolve(Service& service) = 0;
};

class Service {
 public:
  // Where a resolution goes among those that wait for a turn.
  enum class Turn {
    inOrder,
    // Ahead of every other, never waiting for a turn: for the few names the
    // user already knows.
    first,
  };

  virtual ~Service() = default;
  // The instance name, e.g. "Salon".
  virtual const std::string& name() const = 0;
  virtual void setDelegate(ServiceDelegate* delegate) = 0;
  // Reports each completed resolution, or once that none came in time.
  // Resolutions run a few at a time; the others wait for a turn.
  virtual void resolve(base::Duration timeout, Turn turn = Turn::inOrder) = 0;
  // After a resolution that was of no use: keeps following the name's
  // records without holding a turn, and reports them as a resolution when
  // they arrive or change. A backend may pause the names watched longest
  // when too many are watched, and resolve them again later, less and less
  // often.
  virtual void watch() = 0;
  // Ends resolving and watching.
  virtual void stop() = 0;
  // The results of the latest resolution.
  virtual std::vector<SocketAddress> addresses() const = 0;
  virtual std::int64_t port() const = 0;  // 0 or less: no port
  virtual std::optional<Bytes> txtRecordData() const = 0;
};

class ServiceBrowser;

class BrowserDelegate {
 public:
  virtual ~BrowserDelegate() = default;
  virtual void browserDidFind(ServiceBrowser& browser, std::shared_ptr<Service> service, bool moreComing) = 0;
  virtual void browserDidRemove(ServiceBrowser& browser, std::shared_ptr<Service> service, bool moreComing) = 0;
  // The search could not run (no daemon, access refused, daemon gone).
  virtual void browserDidNotSearch(ServiceBrowser& browser) = 0;
};

class ServiceBrowser {
 public:
  virtual ~ServiceBrowser() = default;
  virtual void setDelegate(BrowserDelegate* delegate) = 0;
  // `type` like "_googlecast._tcp." and `domain` like "local.".
  virtual void search(const std::string& type, const std::string& domain) = 0;
  virtual void stop() = 0;
};

using BrowserFactory = std::function<std::unique_ptr<ServiceBrowser>()>;

// Raw TXT bytes (length-prefixed entries) to a dictionary. Entries without
// "=" get an empty value; empty keys and keys that are not UTF-8 are
// skipped; of repeated keys the first counts; a length running past the end
// ends the record.
TxtDictionary dictionaryFromTxtRecord(std::span<const std::uint8_t> data);
// Entries "key=value" (each at most 255 bytes; longer ones are left out) to
// raw TXT bytes.
Bytes txtRecordFromEntries(const std::vector<std::string>& entries);

}  // namespace pelorin::dnssd
