#pragma once
// The application's owner of one native streaming session for one Cast
// session attempt. It feeds the session frames, audio, statistics and
// settings, and turns the session's callback into the callbacks below, on
// the main queue (the key-frame request excepted).
//
// Every native call on the session is made under `lock_`; the teardown waits
// for the sender thread, so nothing on that thread may take the lock, and the
// teardown must never run from inside a callback.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/defaults.h"
#include "base/main_queue.h"
#include "capture/audio_codec.h"
#include "capture/capture_pipeline_stats.h"
#include "capture/video_quality.h"
#include "cast/cast_failure_disposition.h"
#include "sender/native/native_sender.h"
#include "sender/native/pn_sender.h"
#include "sender/sender_telemetry.h"
#include "sender/telemetry_journal.h"

namespace pelorin {

class NativeSender : public std::enable_shared_from_this<NativeSender> {
 public:
  // The environment switches read here, by name.
  using Environment = std::map<std::string, std::string>;
  // ORVANTA_NO_AUDIO and ORVANTA_OFFER_DELAY_MS of this process.
  static Environment processEnvironment();

  // What `start` asks of the native session.
  struct SessionParameters {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t frameRate = 0;
    std::int32_t bitRate = 0;
    std::int32_t playoutDelay = 0;  // ms offered to the receiver
    bool audio = false;
    bool opus = false;
    bool hevc = false;
    bool operator==(const SessionParameters&) const = default;
  };
  static SessionParameters sessionParameters(const VideoQuality& quality, std::optional<std::int64_t> playoutDelay,
                                             bool audio, AudioCodec audioCodec, const Environment& environment);

  // The native record of the capture figures: -1 for each absent time.
  static pn_capture_stats captureRecord(const CapturePipelineStats& stats);

  // Owned through a shared pointer: pending main-queue callbacks hold only a
  // weak reference. The main queue must outlive the object; `journal` may be
  // null (no journal).
  static std::shared_ptr<NativeSender> create(base::MainQueue& mainQueue, const base::Defaults& defaults,
                                              std::shared_ptr<TelemetryJournal> journal,
                                              Environment environment = processEnvironment());
  // The same with the sender's own performance journal, in the caches folder.
  static std::shared_ptr<NativeSender> create(base::MainQueue& mainQueue, const base::Defaults& defaults,
                                              Environment environment = processEnvironment());
  // Ends the native session when one is live.
  ~NativeSender();
  NativeSender(const NativeSender&) = delete;
  NativeSender& operator=(const NativeSender&) = delete;

  // Assigned before `start` and never changed afterwards (the sender thread
  // reads `onKeyframe` without a lock).
  std::function<void(const std::string& destination, const std::string& messageNamespace,
                     const std::string& message)>
      onMessage;
  std::function<void()> onReady;
  std::function<void()> onKeyframe;  // on the sender thread; must not call into this object
  std::function<void(const std::string& message, CastFailureDisposition disposition)> onFailure;
  std::function<void(const std::string& message)> onFormatRefused;
  std::function<void(const std::string& message)> onError;  // when onFailure is not set
  std::function<void(const SenderTelemetry& telemetry)> onTelemetry;

  // The native session's clocks and environment reader, for tests that run a
  // session on a virtual clock; set before `start`.
  void useNativeOptions(const pelo::NativeSender::Options& options) { nativeOptions_ = options; }
  // The live native session (null when none is live), for those tests.
  pelo::NativeSender* nativeSession();

  // Main queue. Creates the native session; a second call on a live object
  // does nothing. A refused creation leaves the object idle, silently.
  void start(const std::string& host, const std::string& transport, const VideoQuality& quality,
             std::optional<std::int64_t> playoutDelay, bool audio, AudioCodec audioCodec);

  // Any thread; dropped when no session is live.
  void frame(std::span<const std::uint8_t> bytes, std::int64_t ptsMicroseconds, bool key);
  void audio(std::span<const std::uint8_t> bytes, std::int64_t ptsMicroseconds);
  void captureStats(const CapturePipelineStats& stats);

  // The session model's own calls, each under the lock and only on a live
  // session.
  void message(const std::string& source, const std::string& messageNamespace, const std::string& text);
  bool canEncode(std::int64_t ptsMicroseconds);
  // The capture's admission check: canEncode through a weak reference, so
  // false without a live session or once the object is gone.
  static std::function<bool(std::int64_t)> admission(std::weak_ptr<NativeSender> sender);
  void setPlayoutDelay(std::int64_t milliseconds);
  void setExtraDelay(std::int64_t milliseconds);  // clamped to the 32-bit range
  void setEncoder(bool lowLatency);
  void setLabAdmissionControl(bool enabled);
  // Negotiated frame rate and maximum bit rate (0 until negotiated).
  std::optional<std::pair<std::int32_t, std::int32_t>> negotiated();
  std::optional<pn_receiver_limits> receiverLimits();
  // The TV declines the sound: audio packets are dropped from now on.
  void stopAudio();
  // Ends the native session (waits for its thread). Never from a callback.
  void teardown();

  bool live() const;

  // The callback given to the native session (context: this object). Runs on
  // the sender thread: kind 2 calls onKeyframe at once, kind 4's text goes to
  // the journal at once, every other kind is handed to the main queue.
  static void sessionCallback(void* context, std::int32_t kind, const char* a, const char* b, const char* message);

 private:
  NativeSender(base::MainQueue& mainQueue, const base::Defaults& defaults, std::shared_ptr<TelemetryJournal> journal,
               Environment environment);

  void deliver(std::int32_t kind, const std::string& a, const std::string& b, const std::string& message);
  void fail(const std::string& message, CastFailureDisposition disposition);

  base::MainQueue& mainQueue_;
  const base::Defaults& defaults_;
  const std::shared_ptr<TelemetryJournal> journal_;
  const Environment environment_;
  pelo::NativeSender::Options nativeOptions_;

  mutable std::mutex lock_;
  pn_sender* handle_ = nullptr;  // guarded by lock_
  bool audioStopped_ = false;    // guarded by lock_
};

}  // namespace pelorin
