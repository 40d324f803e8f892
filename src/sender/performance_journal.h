#pragma once
// The local performance journal: when "diagnosticsEnabled" is on, every
// one-second telemetry sample of a native session becomes one JSON line of
// "performance.jsonl" in the caches folder; the previous session's file is
// kept as "performance.previous.jsonl". Nothing in it is sent anywhere.
//
// One journal per app-side sender; every journal of the process shares one
// serial queue and the same files, so a session's lines are all written
// before the next session's start rotates them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/serial_queue.h"
#include "base/time.h"
#include "sender/telemetry_journal.h"

namespace pelorin {

class PerformanceJournal final : public TelemetryJournal {
 public:
  static constexpr const char* queueLabel = "app.pelorin.performance-journal";
  static constexpr const char* fileName = "performance.jsonl";
  static constexpr const char* previousFileName = "performance.previous.jsonl";
  // Longer telemetry texts are skipped unread.
  static constexpr std::size_t maximumTextBytes = 16384;

  // Read at `beginSession` and `record`, on the caller's thread.
  struct Clocks {
    std::function<std::chrono::system_clock::time_point()> wall;
    // Time since an arbitrary fixed origin (monotonic).
    std::function<base::Duration()> uptime;
  };
  static Clocks systemClocks();

  // `lab`: the lab build keeps its journal in its own caches folder.
  explicit PerformanceJournal(bool lab, Clocks clocks = systemClocks());
  ~PerformanceJournal() override;
  PerformanceJournal(const PerformanceJournal&) = delete;
  PerformanceJournal& operator=(const PerformanceJournal&) = delete;

  // Set before the first `beginSession`, never while work is queued.
  // Folder used instead of the caches folder (the application sets none).
  std::optional<std::filesystem::path> directoryOverride;
  // Size limit of one journal file and of one line, in bytes.
  std::int64_t maximumFileSize = 1048576;

  // Any thread; both return at once and never report a failure. A failure
  // switches the journal off until the next `beginSession(true)`, silently.
  void beginSession(bool enabled) override;
  void record(const std::string& json) override;

  // The process's journal queue (tests wait on it).
  static base::SerialQueue& queue();

 private:
  struct State;
  const bool lab_;
  const Clocks clocks_;
  // Shared with queued work, which may outlive this object.
  std::shared_ptr<State> state_;
};

}  // namespace pelorin
