/*
 * Puts a sink into base's logger that appends each line to a mutex-guarded vector, which the query
 * methods read under the same lock. The destructor clears the sink whichever capture set it, so
 * two captures must not overlap.
 */
#include "support/log_capture.h"

#include <mutex>

#include "base/log.h"

namespace pelorin::testing {

struct LogCapture::Lines {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : lines_(std::make_shared<Lines>()) {
  base::setLogSinkForTesting([lines = lines_](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { base::setLogSinkForTesting(nullptr); }

// Hands back a copy taken under the lock, so callers can walk it while loggers keep appending.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->lines;
}

bool LogCapture::contains(std::string_view part) const {
  std::lock_guard lock(lines_->mutex);
  for (const auto& line : lines_->lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(lines_->mutex);
  lines_->lines.clear();
}

}  // namespace pelorin::testing
