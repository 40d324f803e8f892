/*
 * Turns a TV's TXT record into typed optional fields, then classifies and hashes the result.
 * Parsing first builds a map of lower-case keys to trimmed text and reads the known keys from it;
 * numbers go through hex, which parseFeatures also uses for its halves. A value that fails to
 * parse leaves its own field absent and the others untouched.
 */
#include "airplay/airplay_receiver.h"

#include <array>
#include <vector>

#include "base/record_hash.h"
#include "base/utf8_text.h"

namespace pelorin {
namespace {

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

int hexDigit(char32_t c) {
  if (c >= U'0' && c <= U'9') return int(c - U'0');
  if (c >= U'a' && c <= U'f') return int(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return int(c - U'A' + 10);
  return -1;
}

// One hexadecimal number, with an optional "0x"/"0X" prefix, within 64 bits.
std::optional<std::uint64_t> hex(std::string_view text) {
  auto decoded = utf8::decode(text);
  if (!decoded) return std::nullopt;
  std::u32string_view digits = utf8::trimmed(*decoded, utf8::isSpace);
  if (digits.size() >= 2 && digits[0] == U'0' && (digits[1] == U'x' || digits[1] == U'X')) {
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char32_t c : digits) {
    const int digit = hexDigit(c);
    // The overflow test comes before the shift, which would drop any of the top four bits already
    // in use. Sixteen significant digits fit and a seventeenth fails; leading zeros cost nothing.
    // "7F" runs 0, 7, then 7 * 16 + 15 = 127.
    if (digit < 0 || value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | std::uint64_t(digit);
  }
  return value;
}

}  // namespace

AirPlayReceiver AirPlayReceiver::parse(const TxtDictionary& txt) {
  // The dictionary is ordered by key bytes, so of two keys that differ only
  // in letter case the lower-case one comes last and wins.
  std::map<std::string, std::string> values;
  for (const auto& [key, bytes] : txt) {
    auto text = utf8::decode(bytes);
    if (!text) continue;
    auto value = utf8::trimmed(*text, utf8::isSpaceOrNewline);
    // Skipped before the store, so an empty value can't replace text kept from another spelling of
    // the same key.
    if (value.empty()) continue;
    values[lowerAscii(key)] = utf8::encode(value);
  }
  auto find = [&](const char* key) -> std::optional<std::string> {
    auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };

  AirPlayReceiver receiver;
  if (auto text = find("features")) receiver.features = parseFeatures(*text);
  if (auto text = find("flags")) receiver.flags = hex(*text);
  receiver.model = find("model");
  receiver.deviceID = find("deviceid");
  return receiver;
}

std::optional<std::uint64_t> AirPlayReceiver::parseFeatures(std::string_view text) {
  const auto comma = text.find(',');
  std::vector<std::string_view> pieces{text.substr(0, comma)};
  if (comma != std::string_view::npos) {
    std::string_view rest = text.substr(comma + 1);
    if (rest.find(',') != std::string_view::npos) return std::nullopt;
    pieces.push_back(rest);
  }
  std::array<std::uint64_t, 2> halves{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto value = hex(pieces[i]);
    // The 32-bit limit holds for a lone number too. An empty piece, as in "1,", already fails in
    // hex and rejects the whole text.
    if (!value || *value > 0xFFFFFFFFull) return std::nullopt;
    halves[i] = *value;
  }
  // A lone number leaves the high half zero. "0x5A7FFFF7,0x1E" joins as 0x1E5A7FFFF7.
  return (halves[1] << 32) | halves[0];
}

bool AirPlayReceiver::isMac() const {
  if (!model) return false;
  for (std::string_view prefix : {"Mac", "iMac", "MacBook", "Macmini"}) {
    if (model->starts_with(prefix)) return true;
  }
  return false;
}

std::size_t AirPlayReceiver::hash() const {
  // The same fields that operator== compares: feeding one it ignored could give equal receivers
  // different hashes.
  std::size_t seed = 0;
  record_hash::feedOptional(seed, features);
  record_hash::feedOptional(seed, flags);
  record_hash::feedOptional(seed, model);
  record_hash::feedOptional(seed, deviceID);
  return seed;
}

}  // namespace pelorin
