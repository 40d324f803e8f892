#pragma once
// The opt-in statistics channel. With the user's consent ("telemetryConsent"
// = "granted") each signal becomes a record in memory; 30 s after the first
// signal that found no flush pending, the queue is posted as one JSON array
// to the ingestion service. Only the consent and an installation id are
// stored. Without the identity and the service address in the info table
// (the default build) nothing is ever sent, and at most the newest 200
// records are kept. Main thread only.
#include <json/value.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_info.h"
#include "base/defaults.h"
#include "base/main_queue.h"
#include "base/task.h"
#include "model/telemetry.h"
#include "platform/http/http_client.h"

namespace pelorin::model {

// Where the context's values come from; tests hand in their own.
struct TelemetryContextSources {
  std::vector<std::filesystem::path> osRelease{"/etc/os-release", "/usr/lib/os-release"};
  std::filesystem::path productName = "/sys/class/dmi/id/product_name";
  std::function<std::optional<std::string>(const char*)> environment;  // empty: the process environment
};

// "appVersion", "build", "macOS" (the OS's VERSION_ID), "arch", "macModel"
// (the hardware product name), "language".
Json::Value telemetryContext(const base::AppInfo& info, const TelemetryContextSources& sources = {});

// One `recent` line: the type, then the payload's members sorted by name as
// "name=value", joined by ", ".
std::string telemetryLine(const std::string& type, const Json::Value& payload);

class OptInTelemetry final : public Telemetry {
 public:
  enum class Consent { unknown, granted, denied };

  static constexpr std::size_t kMaxQueued = 200;
  static constexpr std::size_t kMaxRecent = 12;
  static constexpr base::Duration kBatchDelay = std::chrono::seconds(30);
  static constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);

  struct Setup {
    base::MainQueue& queue;
    base::Defaults& defaults;
    const base::AppInfo& info;
    http::Client& http;
    // Smoke-test runs keep the user's consent untouched: the service then
    // works on a store of its own and never sends.
    bool smokeTest = false;
    TelemetryContextSources contextSources = {};
  };

  explicit OptInTelemetry(Setup setup);
  ~OptInTelemetry() override;

  // The process's one instance, made by the first call from the
  // application's services (later calls return it and ignore `setup`). It
  // lives until the process ends.
  static OptInTelemetry& shared(Setup setup);

  Consent consent() const;
  // Anything but granted empties the queue; `recent` and a pending flush stay.
  void setConsent(Consent consent);

  void signal(const std::string& type, const Json::Value& payload, std::optional<double> value) override;
  // Spawned delayed flushes end with this object; one the caller spawns
  // needs it alive until done.
  base::Task<void> flush() override;

  const std::deque<std::string>& recent() const { return recent_; }
  const Json::Value& context();
  bool configured() const { return !appID_.empty() && !namespace_.empty(); }
  // SHA-256 of the installation id in hex; makes and stores the id when missing.
  std::string clientUser();
  const std::string& sessionID() const { return sessionID_; }
  // Records waiting to be sent.
  std::size_t queued() const { return queue_.size(); }

 private:
  base::Task<void> flushLater();
  void requeue(std::deque<Json::Value> batch);
  std::string endpoint() const;

  base::MainQueue& mainQueue_;
  std::unique_ptr<base::Defaults> ownDefaults_;
  base::Defaults& defaults_;
  http::Client& http_;
  const bool sends_;
  const base::AppInfo& info_;
  TelemetryContextSources contextSources_;
  std::string appID_;
  std::string namespace_;
  bool testMode_;
  std::string baseAddress_;
  std::string sessionID_;
  std::deque<Json::Value> queue_;
  base::Handle<void> flushTask_;
  std::deque<std::string> recent_;
  std::optional<Json::Value> context_;
  // Held weakly by the delayed flush, which is dropped once this is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace pelorin::model
