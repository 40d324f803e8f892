/*
 * Answers each SystemInfo question from a public field that a test may overwrite at any time; the
 * defaults make a complete computer, so a test sets only what it needs. Values pass through
 * unchecked: 0 processors or an empty name comes back as it is.
 */
#pragma once
// A computer whose figures the test sets.
#include "platform/system/system_info.h"

namespace pelorin::system {

class SimSystemInfo final : public SystemInfo {
 public:
  std::string processor = "Test CPU 3000";
  std::string product = "Test Box";
  int processors = 4;
  std::string os = "Debian GNU/Linux 12 (bookworm)";
  std::string kernel = "6.1.0-28-amd64";
  std::string encoderLibrary = "59.37.100";
  std::optional<double> load = 0.5;

  std::string processorModel() const override { return processor; }
  std::string productName() const override { return product; }
  int onlineProcessors() const override { return processors; }
  std::string operatingSystem() const override { return os; }
  std::string kernelRelease() const override { return kernel; }
  std::string encoderLibraryVersion() const override { return encoderLibrary; }
  std::optional<double> loadAverage() const override { return load; }
};

}  // namespace pelorin::system
