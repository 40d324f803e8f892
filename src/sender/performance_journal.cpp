#include "sender/performance_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/writer.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "base/paths.h"
#include "base/private_folder.h"
#include "sender/sender_telemetry.h"

namespace pelorin {

namespace {

namespace fs = std::filesystem;

std::string isoTimestamp(std::chrono::system_clock::time_point date) {
  using namespace std::chrono;
  std::time_t seconds = duration_cast<std::chrono::seconds>(floor<std::chrono::seconds>(date).time_since_epoch()).count();
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

struct PerformanceJournal::State {
  // Only on the journal queue.
  bool enabled = false;
  base::Duration startedAt{0};
  // The cache folder may be shared with other users: every file is reached
  // through the open folder, never through a symlink planted there.
  std::optional<base::PrivateFolder> folder;
  std::int64_t fileSize = 0;

  // A failing journal goes quiet: nobody is told, nothing is logged.
  void switchOff() {
    enabled = false;
    folder.reset();
  }

  // Starts a new current file; the old one becomes the previous file unless
  // it is oversized. False when any step failed.
  bool rotate(std::int64_t maximumFileSize) {
    if (!folder) return false;
    if (!folder->remove(previousFileName)) return false;
    if (auto info = folder->status(fileName)) {
      if (info->st_size > maximumFileSize || !S_ISREG(info->st_mode)) {
        if (!folder->remove(fileName)) return false;
      } else if (!folder->rename(fileName, previousFileName)) {
        return false;
      }
    } else if (errno != ENOENT) {
      return false;
    }
    int fd = folder->openFile(fileName, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0) return false;
    const bool owned = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!owned) return false;
    fileSize = 0;
    return true;
  }

  void start(bool on, base::Duration uptime, const std::optional<fs::path>& override, bool lab,
             std::int64_t maximumFileSize) {
    enabled = on;
    folder.reset();
    if (!on) return;
    startedAt = uptime;
    const fs::path directory = override ? *override : base::cacheFolder(lab);
    folder = base::PrivateFolder::open(directory);
    if (!folder || !rotate(maximumFileSize)) switchOff();
  }

  void append(const std::string& text, std::chrono::system_clock::time_point date, base::Duration uptime,
              std::int64_t maximumFileSize) {
    if (!enabled || text.size() > maximumTextBytes) return;
    // A sample the application cannot read is skipped; the journal stays on.
    std::optional<SenderTelemetry> sample = SenderTelemetry::decode(text);
    if (!sample) return;

    Json::Value entry(Json::objectValue);
    entry["timestamp"] = isoTimestamp(date);
    entry["elapsedSeconds"] = uptime < startedAt ? 0.0 : base::seconds(uptime - startedAt);
    entry["metrics"] = sample->toJson();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::string line = Json::writeString(writer, entry) + '\n';
    const auto length = static_cast<std::int64_t>(line.size());
    if (length > maximumFileSize) return;

    if (fileSize + length > maximumFileSize) {
      if (!rotate(maximumFileSize)) return switchOff();
    }
    if (!folder) return switchOff();
    // The file must exist: only a rotation creates it. One appending write per
    // line, so a crash can only cut the last line short.
    int fd = folder->openFile(fileName, O_WRONLY | O_APPEND);
    if (fd < 0) return switchOff();
    const bool written = writeAll(fd, line);
    ::close(fd);
    if (!written) return switchOff();
    fileSize += length;
  }
};

PerformanceJournal::Clocks PerformanceJournal::systemClocks() {
  return {[] { return std::chrono::system_clock::now(); },
          [] { return base::Duration(std::chrono::steady_clock::now().time_since_epoch()); }};
}

PerformanceJournal::PerformanceJournal(bool lab, Clocks clocks)
    : lab_(lab), clocks_(std::move(clocks)), state_(std::make_shared<State>()) {}

PerformanceJournal::~PerformanceJournal() = default;

base::SerialQueue& PerformanceJournal::queue() {
  static base::SerialQueue journalQueue(queueLabel);
  return journalQueue;
}

void PerformanceJournal::beginSession(bool enabled) {
  base::Duration uptime = clocks_.uptime();
  queue().async([state = state_, enabled, uptime, override = directoryOverride, lab = lab_, limit = maximumFileSize] {
    state->start(enabled, uptime, override, lab, limit);
  });
}

void PerformanceJournal::record(const std::string& json) {
  auto date = clocks_.wall();
  base::Duration uptime = clocks_.uptime();
  queue().async([state = state_, json, date, uptime, limit = maximumFileSize] {
    state->append(json, date, uptime, limit);
  });
}

}  // namespace pelorin
