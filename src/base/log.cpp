/*
 * Sends each message as one line to syslog, or to a test hook in its place. log() flattens the
 * text, copies the current hook under the mutex and calls it after release. sanitizedForLog() is a
 * separate step, which callers apply to outside text before building a message.
 */
#include "base/log.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/utf8.h"

namespace pelorin::base {

namespace {

std::mutex sinkMutex;
std::shared_ptr<LogSink> sink;

}  // namespace

void log(std::string_view line) {
  // One message, one line: a line break would let one message pose as two.
  std::string flat;
  flat.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // The first half of a CRLF pair is dropped and the second becomes the space, so the pair
    // leaves one space, not two.
    if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      flat += ' ';
    } else if (c != '\0') {
      flat += c;
    }
  }

  // This copy keeps the hook alive if another thread replaces it during the call.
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
    // Passed through "%s" so that a percent sign in the message is not read as a format.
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
  static constexpr std::string_view kReplacement = "\uFFFD";
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = utf8SequenceLength(text, i);
    std::string_view piece = text.substr(i, length);
    if (length == 0) {  // a stray byte stands for one replacement character
      piece = kReplacement;
      length = 1;
    }
    i += length;
    auto first = static_cast<unsigned char>(piece[0]);
    bool control = (piece.size() == 1 && (first < 0x20 || first == 0x7F)) ||
                   (first == 0xC2 && static_cast<unsigned char>(piece[1]) < 0xA0);  // U+0080–U+009F
    if (control) continue;
    // Stops at the first piece that does not fit whole: with 4 bytes allowed, "abcé" gives "abc",
    // since é needs two.
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
  }
  return out;
}

}  // namespace pelorin::base
