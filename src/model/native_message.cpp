#include "model/native_message.h"

#include <optional>

#include "base/localized.h"

namespace pelorin {
namespace {

constexpr std::string_view kAdvice = " Essayez le réglage 720p.";

// Line terminators that "." does not cross and that "$" may stand before:
// \n \v \f \r, U+0085, U+2028, U+2029 (UTF-8).
std::size_t lineTerminatorAt(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x0A && c <= 0x0D) return c == 0x0D && text.substr(at, 2) == "\r\n" ? 2 : 1;
  const std::string_view rest = text.substr(at);
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

bool containsLineTerminator(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (lineTerminatorAt(text, i)) return true;
  }
  return false;
}

// Reads backwards: `text` must end with `literal`; removes it.
bool dropSuffix(std::string_view& text, std::string_view literal) {
  if (!text.ends_with(literal)) return false;
  text.remove_suffix(literal.size());
  return true;
}

// Reads backwards one or more ASCII digits, as many as there are.
std::optional<std::string_view> dropDigits(std::string_view& text) {
  std::size_t start = text.size();
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  if (start == text.size()) return std::nullopt;
  std::string_view digits = text.substr(start);
  text = text.substr(0, start);
  return digits;
}

std::string lookedUp(std::string_view text) {
  LocalizedText key;
  key.appendLiteral(text);
  return L(key);
}

struct SizedText {
  std::string_view head, width, height, rate;
  bool advice = false;
};

// The one way "^(.+) \((\d+) × (\d+) à (\d+) i/s\)\.( Essayez le réglage
// 720p\.)?$" can match: the tail is fixed and bounded by non-digits, so it is
// read from the end, in linear time and without recursion.
std::optional<SizedText> sized(std::string_view text) {
  // "$" also matches before one line terminator that ends the text.
  for (std::size_t at = text.size() >= 3 ? text.size() - 3 : 0; at < text.size(); ++at) {
    if (std::size_t length = lineTerminatorAt(text, at); length && at + length == text.size()) {
      text = text.substr(0, at);
      break;
    }
  }
  SizedText result;
  result.advice = dropSuffix(text, kAdvice);
  if (!dropSuffix(text, " i/s).")) return std::nullopt;
  auto rate = dropDigits(text);
  if (!rate || !dropSuffix(text, " à ")) return std::nullopt;
  auto height = dropDigits(text);
  if (!height || !dropSuffix(text, " × ")) return std::nullopt;
  auto width = dropDigits(text);
  if (!width || !dropSuffix(text, " (")) return std::nullopt;
  if (text.empty() || containsLineTerminator(text)) return std::nullopt;
  result.head = text;
  result.width = *width;
  result.height = *height;
  result.rate = *rate;
  return result;
}

}  // namespace

std::string nativeMessage(std::string_view text) {
  auto match = sized(text);
  if (!match) return lookedUp(text);
  std::string answer = lookedUp(match->head) + " " +
                       L("(", std::string(match->width), " × ", std::string(match->height), ", ",
                         std::string(match->rate), " i/s).");
  if (match->advice) {
    answer += ' ';
    answer += L("Essaie le réglage 720p.");
  }
  return answer;
}

}  // namespace pelorin
