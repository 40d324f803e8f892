/*
 * Turns resolved DNS-SD announcements into CastDevice values and turns away those that cannot
 * serve as a TV. announced() takes Cast services and airplay() takes AirPlay ones; both read the
 * TXT record, return nothing for a refused receiver and pass the name to show through shownName.
 * airplay() also needs a ThisMac, a snapshot of this computer's name and addresses taken by
 * current(), whose owns() recognises the computer's own announcement. That comparison is between
 * texts, so both sides must be written alike: lower case, without an interface scope. No state is
 * kept between calls.
 */
#include "cast/cast_device.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/record_hash.h"
#include "base/utf8_text.h"
#include "base/utf8.h"

namespace pelorin {
namespace {

// A TXT value as text: absent when missing, not UTF-8 or empty; not trimmed.
std::optional<std::string> txtText(const TxtDictionary& txt, const char* key) {
  auto found = txt.find(key);
  if (found == txt.end() || found->second.empty() || !base::isValidUtf8(found->second)) return std::nullopt;
  return std::string(found->second.begin(), found->second.end());
}

// Decimal with an optional sign, within the signed 64-bit range.
std::optional<std::int64_t> decimal(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checked after the sign is taken off, so "", "+" and "+-5" are all refused; from_chars alone
  // would accept a second '-'.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse with the sign so that the most negative value fits.
  std::string signedText(negative ? 1 : 0, '-');
  // A '+' is not put back, because from_chars does not accept one: "+5" is parsed as "5", "-5" as
  // "-5".
  signedText.append(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

// Copies without checking the length: the caller must pass exactly 16 bytes, since more would
// overrun the address.
std::string ipv6Text(const Bytes& bytes) {
  in6_addr address{};
  std::copy(bytes.begin(), bytes.end(), address.s6_addr);
  // A link-local address may carry the interface index in its second group.
  if (address.s6_addr[0] == 0xFE && (address.s6_addr[1] & 0xC0) == 0x80) {
    // Clearing the group turns fe80:4::1 into fe80::1, the form owns() gets once it has cut "%en0"
    // from an address.
    address.s6_addr[2] = 0;
    address.s6_addr[3] = 0;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, &address, text, sizeof text)) return {};
  return text;
}

// Names reach the TV tile and the menus: only what can be seen, cut to fit a
// line. A name with nothing left to show falls back to the instance name.
std::string shownName(const std::optional<std::string>& announced, const std::string& instance) {
  std::string name = announced ? utf8::displayName(*announced) : std::string();
  if (name.empty()) name = utf8::displayName(instance);
  return name.empty() ? instance : name;
}

// The model is shown under the name, by the same rules; absent when nothing
// of it can be seen.
std::optional<std::string> shownModel(const std::optional<std::string>& announced) {
  if (!announced) return std::nullopt;
  std::string model = utf8::displayName(*announced);
  if (model.empty()) return std::nullopt;
  return model;
}

}  // namespace

// The inverse of kindFromRawValue; the two must change together. hash() feeds this text too.
const char* rawValue(CastDevice::Kind kind) { return kind == CastDevice::Kind::cast ? "cast" : "airplay"; }

std::optional<CastDevice::Kind> kindFromRawValue(const std::string& text) {
  if (text == "cast") return CastDevice::Kind::cast;
  if (text == "airplay") return CastDevice::Kind::airplay;
  return std::nullopt;
}

// Covers the same eight fields as the defaulted operator==, so equal devices hash alike. A new
// field that is compared may be left out here, but one that is not compared must not be added.
std::size_t CastDevice::hash() const {
  std::size_t seed = 0;
  record_hash::feedValue(seed, id);
  record_hash::feedValue(seed, name);
  record_hash::feedValue(seed, host);
  record_hash::feedValue(seed, port);
  record_hash::feedOptional(seed, model);
  record_hash::feedValue(seed, std::string(rawValue(kind)));
  record_hash::feedOptional(seed, airPlay);
  record_hash::feedOptional(seed, airPlayFamily);
  return seed;
}

std::optional<CastDevice> CastDevice::announced(const std::string& id, const std::string& host, std::int64_t port,
                                                const TxtDictionary& txt) {
  if (auto capabilities = txtText(txt, "ca")) {
    // Refuses only on a readable number with bit 0 clear: "4" is dropped, "5" is kept. A missing
    // or malformed "ca" says nothing about video, so the device stays.
    if (auto bits = decimal(*capabilities); bits && (*bits & 1) == 0) return std::nullopt;
  }
  CastDevice device;
  device.id = id;
  device.name = shownName(txtText(txt, "fn"), id);
  device.host = host;
  device.port = port;
  device.model = shownModel(txtText(txt, "md"));
  device.kind = Kind::cast;
  return device;
}

std::optional<CastDevice> CastDevice::airplay(const std::string& name, const std::string& host, std::int64_t port,
                                              const TxtDictionary& txt, std::vector<std::string> addresses,
                                              const Environment& environment, const ThisMac& thisMac) {
  const AirPlayReceiver receiver = AirPlayReceiver::parse(txt);
  std::optional<std::string> deviceID = receiver.deviceID;
  // An empty identifier counts as none; otherwise all such receivers would share the id
  // "airplay:".
  if (deviceID && deviceID->empty()) deviceID.reset();

  // Without a features value the receiver is kept; with one, bit 7 must be set, so 0x180 passes
  // and 0x7F does not.
  if (receiver.features && (*receiver.features & 0x80) == 0) return std::nullopt;
  // The vector is this function's own copy, so the host joins the addresses to compare even when
  // the caller left it out.
  addresses.push_back(host);
  if (thisMac.owns(name, addresses, deviceID)) return std::nullopt;
  if (receiver.isMac()) {
    auto macs = environment.find("ORVANTA_AIRPLAY_MACS");
    if (macs == environment.end() || macs->second != "1") return std::nullopt;
  }

  std::optional<std::string> manufacturer;
  if (auto found = txt.find("manufacturer"); found != txt.end() && base::isValidUtf8(found->second)) {
    manufacturer = std::string(found->second.begin(), found->second.end());
  }

  CastDevice device;
  // The announced identifier is preferred because it survives a renaming of the TV. The prefix
  // separates these ids from Cast ones, which are bare instance names.
  device.id = "airplay:" + deviceID.value_or(name);
  device.name = shownName(name, name);
  device.host = host;
  device.port = port;
  device.kind = Kind::airplay;
  device.airPlay = receiver;
  device.airPlayFamily = airPlayFamilyOf(manufacturer, receiver.model);
  return device;
}

std::string CastDevice::airPlayFamilyOf(const std::optional<std::string>& manufacturer,
                                        const std::optional<std::string>& model) {
  const std::string text = utf8::lowercased(manufacturer.value_or("") + " " + model.value_or(""));
  std::vector<std::string> words;
  std::string word;
  // Only ASCII letters and digits are told apart; other characters of a
  // name (accented letters…) stay inside their word.
  auto isLetter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || c >= 0x80; };
  // The added space ends the last word, which would otherwise never be stored. Digits separate
  // words as well, so "oled55c1" gives "oled" and "c".
  for (char c : text + " ") {
    if (isLetter(static_cast<unsigned char>(c))) {
      word += c;
    } else if (!word.empty()) {
      // The clear() afterwards matters: a moved-from string has no guaranteed content.
      words.push_back(std::move(word));
      word.clear();
    }
  }
  auto contains = [&](const char* needle) { return text.find(needle) != std::string::npos; };
  // Short names need a whole word: "algol" contains "lg" as a substring but yields the single word
  // "algol".
  auto hasWord = [&](const char* wanted) { return std::find(words.begin(), words.end(), wanted) != words.end(); };

  // The first match wins, so the order of these tests decides when a text fits several families.
  if (contains("appletv") || contains("apple tv")) return "AppleTV";
  if (hasWord("lg") || hasWord("webos")) return "LG";
  if (contains("samsung")) return "Samsung";
  if (contains("sony")) return "Sony";
  if (contains("roku")) return "Roku";
  if (hasWord("bravia")) return "Sony";
  return "other";
}

ThisMac ThisMac::current(const host::HostIdentity& host) {
  ThisMac mac;
  mac.computerName = host.computerName();
  auto addresses = host.interfaceAddresses();
  // Without the interface list the name is still there, and owns() can match on that alone.
  if (!addresses) return mac;
  for (const auto& address : *addresses) {
    switch (address.family) {
      case host::InterfaceAddress::Family::ipv4:
        // inet_ntop reads four bytes whatever the vector holds, so a wrong length is skipped.
        if (address.bytes.size() == 4) {
          char text[INET_ADDRSTRLEN] = {};
          if (inet_ntop(AF_INET, address.bytes.data(), text, sizeof text)) mac.identifiers.insert(text);
        }
        break;
      case host::InterfaceAddress::Family::ipv6:
        if (address.bytes.size() == 16) {
          if (auto text = ipv6Text(address.bytes); !text.empty()) mac.identifiers.insert(text);
        }
        break;
      case host::InterfaceAddress::Family::link:
        // An all-zero hardware address identifies no interface; stored, it would match any
        // receiver announcing zeros as its identifier.
        if (address.bytes.size() == 6 &&
            std::any_of(address.bytes.begin(), address.bytes.end(), [](std::uint8_t b) { return b != 0; })) {
          // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18. The digits are
          // lower case, as owns() expects.
          char text[18];
          std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address.bytes[0], address.bytes[1],
                        address.bytes[2], address.bytes[3], address.bytes[4], address.bytes[5]);
          mac.identifiers.insert(text);
        }
        break;
    }
  }
  return mac;
}

ThisMac ThisMac::current() { return current(*host::systemHostIdentity()); }

bool ThisMac::owns(const std::string& name, const std::vector<std::string>& addresses,
                   const std::optional<std::string>& deviceID) const {
  // One match is enough, whether name, identifier or address. An unknown computer name matches
  // nothing.
  if (computerName && utf8::lowercased(name) == utf8::lowercased(*computerName)) return true;
  if (deviceID && identifiers.contains(utf8::lowercased(*deviceID))) return true;
  for (const auto& address : addresses) {
    std::string text = utf8::lowercased(address);
    // "fe80::1%en0" becomes "fe80::1"; without a '%', find gives npos and the whole text is kept.
    text = text.substr(0, text.find('%'));
    if (identifiers.contains(text)) return true;
  }
  return false;
}

}  // namespace pelorin
