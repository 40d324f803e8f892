/*
 * Expands a translated text by walking the format once and appending each known conversion
 * straight to the result, taking the values in order. The helpers turn a value into digits and
 * give an empty text when its kind does not fit, so a mismatch leaves a gap in the output and
 * raises no error.
 */
#include "model/printf_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pelorin {
namespace {

std::string fixed(double value, int decimals) {
  if (!std::isfinite(value)) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  char buffer[64];
  // A constant format: only the number and the precision vary.
  int length = std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  // snprintf returns the length it wanted, not what it wrote: 1e300 needs over 300 characters, so
  // it gives an empty text rather than a cut-off number.
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string integer(const PrintfValue& value) {
  if (auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) return "0";
    // The fraction is cut, not rounded: 2.9 gives 2. Casting a double outside the 64-bit range is
    // undefined, hence the clamp just inside it; NaN would slip through the clamp and is answered
    // above.
    return std::to_string(static_cast<std::int64_t>(std::clamp(*d, -9.2e18, 9.2e18)));
  }
  return "";
}

std::string number(const PrintfValue& value, int decimals) {
  if (auto* d = std::get_if<double>(&value)) return fixed(*d, decimals);
  if (auto* i = std::get_if<std::int64_t>(&value)) return fixed(static_cast<double>(*i), decimals);
  return "";
}

}  // namespace

std::string printfText(std::string_view format, const std::vector<PrintfValue>& values) {
  std::string out;
  out.reserve(format.size() + 16);
  std::size_t next = 0;
  // A conversion uses up its value even when the kind is wrong: "%@ %d" with 3 and 4 gives " 4".
  auto take = [&]() -> const PrintfValue* { return next < values.size() ? &values[next++] : nullptr; };
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    std::size_t j = i + 1;
    if (format[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    if (format[j] == '@') {
      if (const PrintfValue* v = take()) {
        if (auto* s = std::get_if<std::string>(v)) out += *s;
      }
      i = j;
      continue;
    }
    int decimals = 6;
    if (format[j] == '.' && j + 2 < format.size() && format[j + 1] >= '0' && format[j + 1] <= '9' &&
        format[j + 2] == 'f') {
      decimals = format[j + 1] - '0';
      j += 2;
    }
    if (format[j] == 'f') {
      if (const PrintfValue* v = take()) out += number(*v, decimals);
      i = j;
      continue;
    }
    std::size_t k = j;
    while (k < format.size() && format[k] == 'l' && k - j < 2) ++k;
    if (k < format.size() && (format[k] == 'd' || format[k] == 'i')) {
      if (const PrintfValue* v = take()) out += integer(*v);
      i = k;
      continue;
    }
    out += c;  // not a conversion we know: the "%" stays text
  }
  return out;
}

}  // namespace pelorin
