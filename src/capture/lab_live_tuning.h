#pragma once
// Lab build: a developer retunes the running video encoder by editing
// "live-tuning.json" in the lab folder and reads what happened in
// "live-tuning-status.json". This is the file side; the apply callback given
// by the capture does the encoder work.
#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/serial_queue.h"

namespace pelorin::capture {

struct LabTuningSettings {
  std::int64_t version = 1;
  std::int64_t revision = 0;
  bool admissionEnabled = true;
  std::int64_t bitRate = 0;             // bits per second
  double keyframeIntervalSeconds = 0;   // 0: no forced key frames

  bool operator==(const LabTuningSettings&) const = default;

  // Validates input bytes, bit rate at most `maximumBitRate`. Throws
  // LabTuningInputError, or std::runtime_error for JSON syntax and types.
  static LabTuningSettings decode(std::string_view bytes, std::int64_t maximumBitRate);
  Json::Value json() const;  // the five keys
};

class LabTuningInputError : public std::runtime_error {
 public:
  enum class Kind {
    invalidSchema,  // not the expected JSON object
    invalidRange,   // a value out of range
  };
  explicit LabTuningInputError(Kind kind);
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct LabTuningApplyResult {
  std::string phase;
  std::optional<LabTuningSettings> applied;  // the settings now in force, when known
  std::map<std::string, std::int32_t> propertyStatus;
  std::map<std::string, std::int32_t> rollbackStatus;
  std::map<std::string, std::vector<double>> readback;
  std::map<std::string, double> applicationSettings;
};

class LabLiveTuning : public std::enable_shared_from_this<LabLiveTuning> {
  struct Passkey {};

 public:
  static constexpr const char* kQueueLabel = "app.pelorin.lab-live-tuning";
  static constexpr const char* kLabBundleIdentifier = "app.pelorin.mac.lab";
  static constexpr const char* kInputFileName = "live-tuning.json";
  static constexpr const char* kStatusFileName = "live-tuning-status.json";
  static constexpr std::size_t kMaximumFileSize = 4096;

  // The record written to the status file.
  struct Status {
    std::int64_t version = 1;
    std::string session;
    std::chrono::system_clock::time_point timestamp;
    std::int64_t revision = 0;
    std::optional<LabTuningSettings> requested;
    LabTuningApplyResult result;

    // Compact, keys sorted; nothing when a number cannot be written as JSON.
    std::optional<std::string> encoded() const;
  };

  using Completion = std::function<void(LabTuningApplyResult)>;
  // Called on the instance's queue; must call the completion exactly once,
  // from any thread.
  using Apply = std::function<void(const LabTuningSettings&, Completion)>;

  // The one queue every instance shares, made on first use.
  static base::SerialQueue& utilityQueue();

  // Neither touches the files nor starts the timer. `queue` must outlive the
  // instance (tests pass one on a virtual clock).
  static std::shared_ptr<LabLiveTuning> make(std::filesystem::path directory, LabTuningSettings defaults,
                                             const std::optional<std::string>& bundleIdentifier, Apply apply,
                                             base::SerialQueue& queue = utilityQueue());
  LabLiveTuning(Passkey, std::filesystem::path directory, LabTuningSettings defaults,
                const std::optional<std::string>& bundleIdentifier, Apply apply, base::SerialQueue& queue);

  // Any thread. Start does nothing unless enabled; twice is once. The first
  // poll comes at once, then one each second.
  void start();
  void stop();

  // On the queue.
  void poll();
  void publish(const std::optional<LabTuningSettings>& requested, const LabTuningApplyResult& result);

  bool enabled() const { return enabled_; }
  const std::string& session() const { return session_; }

 private:
  struct Timer {
    bool cancelled = false;  // on the queue
  };
  static void scheduleTick(base::SerialQueue& queue, std::weak_ptr<LabLiveTuning> weak,
                           std::shared_ptr<Timer> timer, base::TimePoint deadline);
  void startStep();
  void stopStep();
  void publishFailure(const char* phase);
  void change(std::optional<std::string> bytes);
  void complete(const LabTuningSettings& requested, LabTuningApplyResult result);

  base::SerialQueue& queue_;
  const std::filesystem::path directory_;
  const LabTuningSettings defaults_;
  const Apply apply_;
  const std::string session_;
  const bool enabled_;
  // Read and written on the queue only.
  std::shared_ptr<Timer> timer_;
  bool active_ = false;
  bool applying_ = false;
  bool hasPolled_ = false;
  std::optional<std::string> lastInput_;  // none: the file was absent
  LabTuningSettings applied_;
  std::int64_t highestRevision_ = 0;
};

}  // namespace pelorin::capture
