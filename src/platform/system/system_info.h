#pragma once
// What this computer and its system are: the figures that fix how fast the
// video encoder runs (processor, product, system and encoder library), and
// how busy the computer is right now.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pelorin::system {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // The processor's model name; "unknown" when the system does not give one.
  virtual std::string processorModel() const = 0;
  // The product name the firmware gives this computer; "unknown" when absent.
  virtual std::string productName() const = 0;
  // Processors online now; at least 1.
  virtual int onlineProcessors() const = 0;
  // The operating system's name and version (os-release's PRETTY_NAME, else
  // its NAME and VERSION_ID); "unknown" when absent.
  virtual std::string operatingSystem() const = 0;
  // The kernel's release.
  virtual std::string kernelRelease() const = 0;
  // The version of the library the video encoders come from.
  virtual std::string encoderLibraryVersion() const = 0;
  // The load average over the last minute; nothing when it cannot be read.
  virtual std::optional<double> loadAverage() const = 0;
};

// The running system. Files are read below `root` (/proc/cpuinfo,
// /sys/class/dmi/id/product_name, /etc/os-release or /usr/lib/os-release).
std::shared_ptr<const SystemInfo> runningSystem(std::filesystem::path root = "/");

}  // namespace pelorin::system
