/*
 * Turns the text of /proc/PID/smaps into sizes summed by part. A header line picks the part
 * through partOf, and the field lines after it add to that part until the next header, so line
 * order matters. Mappings with the same part name share one entry.
 */
#include "memory/process_memory.h"

#include <fstream>
#include <sstream>

namespace pelorin::bench {
namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// "Rss:   1234 kB" → 1234 when the line names `field`.
std::optional<std::int64_t> kiB(const std::string& line, const char* field) {
  // The colon makes the match exact: "Pss:" takes the Pss line but not "Pss_Anon:".
  const std::string name = std::string(field) + ":";
  if (!startsWith(line, name)) return std::nullopt;
  return std::stoll(line.substr(name.size()));
}

}  // namespace

std::string partOf(const std::string& path) {
  if (path.empty()) return "anonymous";
  if (path == "[heap]") return "heap";
  if (path == "[stack]") return "stack";
  // The named memfd prefixes must be tested before the general "/memfd:" below, which would
  // otherwise claim them as screen-cast buffers.
  if (startsWith(path, "/memfd:pulseaudio")) return "sound server shared memory";
  if (startsWith(path, "/SYSV") || startsWith(path, "/memfd:xorg")) return "X server shared memory";
  if (startsWith(path, "/memfd:") || startsWith(path, "/dev/shm/") || startsWith(path, "/dmabuf") ||
      startsWith(path, "anon_inode:dmabuf")) {
    return "screen-cast buffers";
  }
  if (path.front() == '[') return path;
  if (path.front() == '/') {
    std::string file = path.substr(path.rfind('/') + 1);
    // A mapped file since removed or replaced still counts under its plain name:
    // "/usr/lib/libx264.so.164 (deleted)" gives "libx264.so.164".
    if (const auto deleted = file.find(" (deleted)"); deleted != std::string::npos) file.erase(deleted);
    return file;
  }
  return path;
}

std::map<std::string, PartSize> partsFromSmaps(const std::string& smaps) {
  std::map<std::string, PartSize> parts;
  std::istringstream lines(smaps);
  PartSize* current = nullptr;
  for (std::string line; std::getline(lines, line);) {
    // A header: "start-end perms offset dev inode [path]".
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    // Field lines fail here because their capital first letter is not a lowercase hex digit, even
    // when a dash follows later.
    if (dash != std::string::npos && space != std::string::npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      std::istringstream header(line);
      std::string range, perms, offset, device, inode, path;
      header >> range >> perms >> offset >> device >> inode;
      // Reading the rest of the line keeps spaces inside a path; with no path it stays empty,
      // which partOf calls anonymous.
      std::getline(header >> std::ws, path);
      // Map entries don't move on insertion, so this pointer survives later headers.
      current = &parts[partOf(path)];
      ++current->mappings;
      continue;
    }
    if (!current) continue;
    if (auto value = kiB(line, "Rss")) current->rssKiB += *value;
    if (auto value = kiB(line, "Pss")) current->pssKiB += *value;
    if (auto value = kiB(line, "Anonymous")) current->anonymousKiB += *value;
  }
  return parts;
}

std::optional<std::map<std::string, PartSize>> partsOf(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
  // Only a failed open gives nothing; a file that opens but is empty gives an empty map.
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return partsFromSmaps(text.str());
}

}  // namespace pelorin::bench
