#include "base/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace pelorin::base {

namespace {

std::mutex sinkMutex;
std::shared_ptr<LogSink> sink;

// Appends the code point's UTF-8 form.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at `text[i]` (shortest form, no
// surrogates, at most U+10FFFF). Returns its length, or 0 when malformed.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& c) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  std::size_t length;
  char32_t minimum;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void log(std::string_view line) {
  // One message, one line: a line break would let one message pose as two.
  std::string flat;
  flat.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      flat += ' ';
    } else if (c != '\0') {
      flat += c;
    }
  }

  std::shared_ptr<LogSink> current;
  {
    std::lock_guard lock(sinkMutex);
    current = sink;
  }
  if (current) {
    (*current)(flat);
  } else {
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("orvanta", LOG_PID, LOG_USER); });
    syslog(LOG_NOTICE, "%s", flat.c_str());
  }

  if (std::getenv("PELORIN_LOG_STDERR")) {
    flat += '\n';
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, flat.data(), flat.size());
  }
}

void setLogSinkForTesting(LogSink newSink) {
  std::lock_guard lock(sinkMutex);
  sink = newSink ? std::make_shared<LogSink>(std::move(newSink)) : nullptr;
}

std::string sanitizedForLog(std::string_view text, std::size_t maxBytes) {
  static constexpr char32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    std::size_t length = decodeUtf8(text, i, c);
    if (length == 0) {  // a stray byte stands for one replacement character
      c = kReplacement;
      length = 1;
    }
    i += length;
    bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (control) continue;
    std::string piece;
    appendUtf8(piece, c);
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
  }
  return out;
}

}  // namespace pelorin::base
