#pragma once
// Collects the lines given to base::log while it exists (instead of syslog).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some line contains `part`.
  bool contains(std::string_view part) const;
  void clear();

 private:
  struct Lines;
  std::shared_ptr<Lines> lines_;  // shared with the sink: loggers on other threads may outlive us
};

}  // namespace pelorin::testing
