/*
 * Answers each question about the computer afresh: from text files below a root directory, from
 * system calls for processors, kernel and load, and from libavcodec for its version. Text passes
 * through one cleaning step, and what ends up empty becomes "unknown", so callers never get an
 * empty string. Only the answers read from files follow the root; the others describe the machine
 * the code runs on.
 */
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <fstream>
#include <string_view>

#include "base/shell_file.h"
#include "platform/system/system_info.h"

namespace pelorin::system {
namespace {

// Text up to the first zero byte, without surrounding blanks.
std::string cleaned(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string orUnknown(std::string text) { return text.empty() ? "unknown" : text; }

class RunningSystem final : public SystemInfo {
 public:
  explicit RunningSystem(std::filesystem::path root) : root_(std::move(root)) {}

  std::string processorModel() const override {
    std::ifstream in(root_ / "proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      const auto colon = line.find(':');
      // The file pads its keys before the colon, so the key is cleaned before it is compared:
      // "model name\t: X" gives "X". The first matching entry answers for all processors.
      if (colon == std::string::npos || cleaned(std::string_view(line).substr(0, colon)) != "model name") continue;
      return orUnknown(cleaned(std::string_view(line).substr(colon + 1)));
    }
    return "unknown";
  }

  std::string productName() const override {
    std::ifstream in(root_ / "sys/class/dmi/id/product_name");
    std::string line;
    // A file that cannot be opened leaves the line empty, which ends as "unknown".
    std::getline(in, line);
    return orUnknown(cleaned(line));
  }

  int onlineProcessors() const override {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; the floor keeps the promise of at least 1.
    return count < 1 ? 1 : static_cast<int>(count);
  }

  std::string operatingSystem() const override {
    for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
      // An absent key and a blank value both come out empty, so either one moves on to the next
      // choice.
      const auto value = [&](const char* key) { return cleaned(base::shellFileValue(root_ / file, key).value_or("")); };
      if (std::string pretty = value("PRETTY_NAME"); !pretty.empty()) return pretty;
      // PRETTY_NAME is optional: the name and the version say the same.
      if (std::string name = value("NAME"); !name.empty()) {
        const std::string version = value("VERSION_ID");
        return version.empty() ? name : name + " " + version;
      }
    }
    return "unknown";
  }

  std::string kernelRelease() const override {
    utsname name{};
    if (uname(&name) != 0) return "unknown";
    return orUnknown(cleaned(std::string_view(name.release, sizeof name.release)));
  }

  std::string encoderLibraryVersion() const override {
    // One packed integer from the library loaded at run time: 59.37.100 arrives as 59 << 16 | 37
    // << 8 | 100.
    const unsigned version = avcodec_version();
    return std::to_string(AV_VERSION_MAJOR(version)) + "." + std::to_string(AV_VERSION_MINOR(version)) + "." +
           std::to_string(AV_VERSION_MICRO(version));
  }

  std::optional<double> loadAverage() const override {
    double load = 0;
    if (getloadavg(&load, 1) != 1) return std::nullopt;
    return load;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<const SystemInfo> runningSystem(std::filesystem::path root) {
  return std::make_shared<RunningSystem>(std::move(root));
}

}  // namespace pelorin::system
