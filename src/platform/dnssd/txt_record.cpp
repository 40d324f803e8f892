#include <algorithm>

#include "platform/dnssd/service_browser.h"

namespace pelorin::dnssd {
namespace {

bool isUtf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || bytes.size() - i < length) return false;
    std::uint32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      value = (value << 6) | (bytes[i + k] & 0x3F);
    }
    static constexpr std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < minimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

TxtDictionary dictionaryFromTxtRecord(std::span<const std::uint8_t> data) {
  TxtDictionary dictionary;
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t length = data[offset++];
    if (length > data.size() - offset) break;
    auto entry = data.subspan(offset, length);
    offset += length;
    auto equals = std::find(entry.begin(), entry.end(), std::uint8_t('='));
    auto key = entry.first(std::size_t(equals - entry.begin()));
    if (key.empty() || !isUtf8(key)) continue;
    Bytes value;
    if (equals != entry.end()) value.assign(equals + 1, entry.end());
    dictionary.try_emplace(std::string(key.begin(), key.end()), std::move(value));
  }
  return dictionary;
}

Bytes txtRecordFromEntries(const std::vector<std::string>& entries) {
  Bytes data;
  for (const auto& entry : entries) {
    if (entry.size() > 255) continue;
    data.push_back(std::uint8_t(entry.size()));
    data.insert(data.end(), entry.begin(), entry.end());
  }
  return data;
}

}  // namespace pelorin::dnssd
