/*
 * Converts TXT records between raw bytes, where a length byte precedes each entry, and key-value
 * text.
 */
#include <algorithm>

#include "base/utf8.h"
#include "platform/dnssd/service_browser.h"

namespace pelorin::dnssd {

TxtDictionary dictionaryFromTxtRecord(std::span<const std::uint8_t> data) {
  TxtDictionary dictionary;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t length = data[offset++];
    // Compared with what is left after the length byte: in a 4-byte record starting with 5, 5 > 3
    // ends the parse.
    if (length > data.size() - offset) break;
    auto entry = data.subspan(offset, length);
    offset += length;
    // Only the first "=" splits: "a=b=c" gives "a" and "b=c".
    auto equals = std::find(entry.begin(), entry.end(), std::uint8_t('='));
    auto key = entry.first(std::size_t(equals - entry.begin()));
    if (key.empty() || !base::isValidUtf8(key)) continue;
    Bytes value;
    if (equals != entry.end()) value.assign(equals + 1, entry.end());
    dictionary.try_emplace(std::string(key.begin(), key.end()), std::move(value));
  }
  return dictionary;
}

Bytes txtRecordFromEntries(const std::vector<std::string>& entries) {
  Bytes data;
  for (const auto& entry : entries) {
    // A length of 256 would wrap to 0 in its byte.
    if (entry.size() > 255) continue;
    data.push_back(std::uint8_t(entry.size()));
    data.insert(data.end(), entry.begin(), entry.end());
  }
  return data;
}

}  // namespace pelorin::dnssd
