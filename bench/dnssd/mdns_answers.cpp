/*
 * Builds DNS response packets in one growing buffer. PacketWriter writes a record's owner, type,
 * class and lifetime, then lets a callback append the data to the same buffer. Owners and data
 * share one table of name offsets, so later names can point back at earlier ones. The header's
 * answer count goes first, so callers work out the number of records before writing any.
 */
#include "dnssd/mdns_answers.h"

#include <map>

namespace pelorin::bench {
namespace {

constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeSrv = 33;
constexpr std::uint16_t kClassIn = 1;
// Unique records (service, text, address) replace what caches held.
constexpr std::uint16_t kCacheFlush = 0x8000;
constexpr std::uint32_t kHostTtl = 120;

class PacketWriter {
 public:
  PacketWriter(int answers) {
    u16(0);       // id
    u16(0x8400);  // an authoritative response
    u16(0);
    u16(std::uint16_t(answers));
    u16(0);
    u16(0);
  }

  void u8(std::uint8_t value) { bytes_.push_back(value); }
  void u16(std::uint16_t value) {
    u8(std::uint8_t(value >> 8));
    u8(std::uint8_t(value));
  }
  void u32(std::uint32_t value) {
    u16(std::uint16_t(value >> 16));
    u16(std::uint16_t(value));
  }
  void text(const std::string& value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }

  // Each suffix written once; later names point at it.
  void name(const std::string& dotted) {
    // With "_googlecast._tcp.local" written first, at offset 12, "_tcp.local" is noted at 24 and
    // "local" at 29. "Enceinte 10000" under that type then takes a length byte, its 14 characters
    // and the pointer 0xC00C.
    std::size_t start = 0;
    while (start < dotted.size()) {
      const std::string suffix = dotted.substr(start);
      if (auto known = offsets_.find(suffix); known != offsets_.end()) {
        u16(std::uint16_t(0xC000 | known->second));
        return;
      }
      // A pointer has 14 bits for the offset, so a suffix that starts further on is not noted.
      if (bytes_.size() < 0x3FFF) offsets_[suffix] = std::uint16_t(bytes_.size());
      const std::size_t dot = dotted.find('.', start);
      const std::size_t end = dot == std::string::npos ? dotted.size() : dot;
      u8(std::uint8_t(end - start));
      text(dotted.substr(start, end - start));
      start = end + 1;
    }
    u8(0);
  }

  // A record whose data `data` writes; its length is filled in after.
  template <typename Data>
  void record(const std::string& owner, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl, Data data) {
    name(owner);
    u16(type);
    u16(klass);
    u32(ttl);
    const std::size_t length = bytes_.size();
    u16(0);
    data();
    // Leaves out the 2 length bytes themselves: a 15-byte label and a 2-byte pointer give 17.
    const std::size_t size = bytes_.size() - length - 2;
    bytes_[length] = std::uint8_t(size >> 8);
    bytes_[length + 1] = std::uint8_t(size);
  }

  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::map<std::string, std::uint16_t> offsets_;
};

}  // namespace

std::vector<std::uint8_t> mdnsAnswers(const std::string& type, const std::vector<MdnsInstance>& instances,
                                      const std::vector<MdnsHost>& hosts, std::uint32_t pointerTtl) {
  PacketWriter packet(int(instances.size() * 3 + hosts.size()));
  for (const auto& instance : instances) {
    const std::string full = instance.name + "." + type;
    // No cache-flush bit here: all instances share this owner name, and flushing could drop the
    // pointers to others.
    packet.record(type, kTypePtr, kClassIn, pointerTtl, [&] { packet.name(full); });
    packet.record(full, kTypeSrv, kClassIn | kCacheFlush, kHostTtl, [&] {
      packet.u16(0);  // priority
      packet.u16(0);  // weight
      packet.u16(instance.port);
      packet.name(instance.host);
    });
    packet.record(full, kTypeTxt, kClassIn | kCacheFlush, pointerTtl, [&] {
      for (const auto& entry : instance.txt) {
        packet.u8(std::uint8_t(entry.size()));
        packet.text(entry);
      }
    });
  }
  for (const auto& host : hosts) {
    packet.record(host.name, kTypeA, kClassIn | kCacheFlush, kHostTtl, [&] {
      // Already in network order, so the bytes go out as they lie in memory; shifting them out of
      // the integer would depend on the machine's byte order.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&host.ipv4);
      for (int i = 0; i < 4; ++i) packet.u8(bytes[i]);
    });
  }
  return packet.take();
}

std::vector<std::uint8_t> mdnsGoodbyes(const std::string& type, const std::vector<std::string>& names) {
  PacketWriter packet(int(names.size()));
  for (const auto& name : names) {
    // The data tells which instance leaves, since the owner is the type they all share.
    packet.record(type, kTypePtr, kClassIn, 0, [&] { packet.name(name + "." + type); });
  }
  return packet.take();
}

}  // namespace pelorin::bench
