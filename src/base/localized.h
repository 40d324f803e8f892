#pragma once
// Every sentence shown to the user goes through L(). The French sentence is
// the lookup key; a compiled-in strings table may translate it.
//
//   L("Adresse Chromecast invalide")
//   L("Chromecast inaccessible : ", error.message)
//   L("Écran ", number, " · ", width, " × ", height)
//
// String literals are the literal parts; every other argument (texts,
// integers, doubles…) is an inserted value and is never formatted itself.
#include <charconv>
#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pelorin {

struct LocalizedText {
  // The literal parts with every "%" doubled and "%@" for each inserted value.
  std::string key;
  // The inserted values as text, in order.
  std::vector<std::string> arguments;

  bool operator==(const LocalizedText&) const = default;

  void appendLiteral(std::string_view literal);
  void appendValue(std::string description);
};

namespace localized_detail {

std::string describe(double value);

template <typename T>
std::string describe(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return describe(static_cast<double>(value));
  } else {
    return std::string(value);  // texts: std::string, std::string_view, const char*
  }
}

template <std::size_t N>
void append(LocalizedText& text, const char (&literal)[N]) {
  text.appendLiteral(std::string_view(literal, N - 1));
}

template <typename T>
void append(LocalizedText& text, const T& value) {
  text.appendValue(describe(value));
}

}  // namespace localized_detail

template <typename... Parts>
LocalizedText localizedText(const Parts&... parts) {
  LocalizedText text;
  (localized_detail::append(text, parts), ...);
  return text;
}

// Looks the key up in the strings table (the key itself when absent), then
// replaces each "%@" by the next argument and each "%%" by "%".
std::string L(const LocalizedText& text);

template <typename... Parts>
std::string L(const Parts&... parts) {
  return L(localizedText(parts...));
}

// The table is compiled in; tests may put another in its place (empty map:
// back to the built-in one). Not thread-safe against concurrent L() calls.
void setStringsTableForTesting(std::vector<std::pair<std::string, std::string>> entries);

}  // namespace pelorin
