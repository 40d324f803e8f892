/*
 * Turns a sentence with inserted values into the text shown to the user. The append functions
 * build a key with "%@" for each value and doubled percent signs, and keep the values beside it.
 * L() looks the key up and walks the resulting format once, so a "%@" inside an inserted value is
 * not expanded again.
 */
#include "base/localized.h"

#include <array>
#include <cmath>
#include <unordered_map>

namespace pelorin {
namespace {

// Translations of French keys. The program is shown in French, so the
// built-in table holds only the Linux wordings; a translation must keep the
// key's "%@" and "%%".
const std::unordered_map<std::string, std::string>& builtInTable() {
  static const std::unordered_map<std::string, std::string> table = {
#include "base/localized_linux.inc"
  };
  return table;
}

std::unordered_map<std::string, std::string>* testTable = nullptr;

const std::string& lookUp(const std::string& key) {
  const auto& table = testTable ? *testTable : builtInTable();
  auto found = table.find(key);
  // May return key itself, so the result must not outlive the caller's key.
  return found == table.end() ? key : found->second;
}

}  // namespace

void LocalizedText::appendLiteral(std::string_view literal) {
  for (char c : literal) {
    key += c;
    if (c == '%') key += '%';
  }
}

void LocalizedText::appendValue(std::string description) {
  key += "%@";
  arguments.push_back(std::move(description));
}

std::string localized_detail::describe(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::array<char, 64> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), error == std::errc() ? end : buffer.data());
  // A whole number gets ".0" so that it still reads as a double: 2.0 gives "2.0", while 0.5 stays
  // "0.5".
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string L(const LocalizedText& text) {
  const std::string& format = lookUp(text.key);
  std::string result;
  result.reserve(format.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // With the value 5, "100%% de %@" becomes "100% de 5". A "%" at the end or before another
    // character is copied as it is.
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        result += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == '@') {
        // A translation asking for more values than given keeps its placeholder.
        if (next < text.arguments.size()) {
          result += text.arguments[next++];
        } else {
          result += "%@";
        }
        ++i;
        continue;
      }
    }
    result += format[i];
  }
  return result;
}

void setStringsTableForTesting(std::vector<std::pair<std::string, std::string>> entries) {
  // Static because testTable keeps pointing to it after the call.
  static std::unordered_map<std::string, std::string> table;
  table = {entries.begin(), entries.end()};
  testTable = entries.empty() ? nullptr : &table;
}

}  // namespace pelorin
