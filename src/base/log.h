#pragma once
// The system log: one line per message to syslog (ident "orvanta"), mirrored
// to standard error when PELORIN_LOG_STDERR is set. Never log secrets.
#include <functional>
#include <string>
#include <string_view>

namespace pelorin::base {

void log(std::string_view line);

// Tests observe log lines through this hook (null restores the default).
// The hook is called instead of syslog, on the logging thread.
using LogSink = std::function<void(std::string_view line)>;
void setLogSinkForTesting(LogSink sink);

// Text that came from outside (a TV name, an error reason) made safe for a
// log line or a message: control characters dropped, at most `maxBytes`
// bytes, never cut inside a UTF-8 sequence.
std::string sanitizedForLog(std::string_view text, std::size_t maxBytes = 200);

}  // namespace pelorin::base
