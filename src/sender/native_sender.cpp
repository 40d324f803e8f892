/*
 * Guards one native session handle with a mutex and brings the session's events back to its owner.
 * start() creates the session, later calls forward encoded media, messages and settings to it, and
 * teardown() destroys it; without a handle nothing is forwarded. In the other direction
 * sessionCallback() handles keyframe requests at once and posts other events to the main queue,
 * where deliver() passes them to the owner's handlers. Queued events hold only a weak reference,
 * so the object must be owned by a shared_ptr, as create() arranges, for them to arrive.
 */
#include "sender/native_sender.h"

#include <algorithm>
#include <limits>

#include "base/build_info.h"
#include "base/environment.h"
#include "sender/cast_priority.h"
#include "sender/native/pn_sender_options.h"
#include "sender/performance_journal.h"

namespace pelorin {

namespace {

// Saturates instead of wrapping on the cast: 3,000,000,000 becomes 2147483647.
std::int32_t clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                             std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

NativeSender::Environment NativeSender::processEnvironment() {
  Environment environment;
  for (const char* name : {"ORVANTA_NO_AUDIO", "ORVANTA_OFFER_DELAY_MS"}) {
    // An unset variable gets no entry, so later lookups can tell it from one that is set.
    if (auto value = base::environment(name)) environment[name] = *value;
  }
  return environment;
}

NativeSender::SessionParameters NativeSender::sessionParameters(const VideoQuality& quality,
                                                                std::optional<std::int64_t> playoutDelay, bool audio,
                                                                AudioCodec audioCodec,
                                                                const Environment& environment) {
  SessionParameters p;
  p.width = clamp32(quality.width);
  p.height = clamp32(quality.height);
  p.frameRate = clamp32(quality.frameRate);
  p.bitRate = clamp32(quality.bitRate);
  // The environment's delay wins over the caller's, and 200 applies when neither is given. With no
  // switch and a caller's value of 400, the session gets 400.
  p.playoutDelay = clamp32(LatencySwitches::offerDelay(environment).value_or(playoutDelay.value_or(200)));
  const auto noAudio = environment.find("ORVANTA_NO_AUDIO");
  // Only the exact value "1" turns audio off. The variable can take audio away but cannot add it
  // when the caller passed false.
  p.audio = audio && !(noAudio != environment.end() && noAudio->second == "1");
  p.opus = audioCodec == AudioCodec::opus;
  // Decided by pixel count alone; a picture of exactly kFullHDPixels does not select HEVC.
  p.hevc = quality.width * quality.height > kFullHDPixels;
  return p;
}

std::shared_ptr<NativeSender> NativeSender::create(base::MainQueue& mainQueue, const base::Defaults& defaults,
                                                   std::shared_ptr<TelemetryJournal> journal,
                                                   Environment environment) {
  return std::shared_ptr<NativeSender>(
      new NativeSender(mainQueue, defaults, std::move(journal), std::move(environment)));
}

std::shared_ptr<NativeSender> NativeSender::create(base::MainQueue& mainQueue, const base::Defaults& defaults,
                                                   Environment environment) {
  return create(mainQueue, defaults, std::make_shared<PerformanceJournal>(base::isLabBuild()),
                std::move(environment));
}

NativeSender::NativeSender(base::MainQueue& mainQueue, const base::Defaults& defaults,
                           std::shared_ptr<TelemetryJournal> journal, Environment environment)
    : mainQueue_(mainQueue), defaults_(defaults), journal_(std::move(journal)), environment_(std::move(environment)) {}

// The session holds this object as a raw context pointer, so it has to be destroyed before the
// object is gone.
NativeSender::~NativeSender() { teardown(); }

void NativeSender::start(const std::string& host, const std::string& transport, const VideoQuality& quality,
                         std::optional<std::int64_t> playoutDelay, bool audio, AudioCodec audioCodec) {
  std::lock_guard guard(lock_);
  // A second start while a session exists is ignored, its parameters included.
  if (handle_) return;
  // Begun before the session is created, so a telemetry record that arrives early finds the
  // journal already started. A missing setting counts as diagnostics off.
  if (journal_) journal_->beginSession(defaults_.boolean("diagnosticsEnabled").value_or(false));
  const SessionParameters p = sessionParameters(quality, playoutDelay, audio, audioCodec, environment_);
  handle_ = pelo::CreateSession(host.c_str(), "sender-0", transport.c_str(), p.width, p.height, p.frameRate,
                                p.bitRate, p.playoutDelay, p.audio ? 1 : 0, p.opus ? 1 : 0, p.hevc ? 1 : 0, this,
                                &NativeSender::sessionCallback, nativeOptions_);
}

// The lock covers only the lookup. The caller must not use the pointer once teardown() has
// destroyed the session.
pelo::NativeSender* NativeSender::nativeSession() {
  std::lock_guard guard(lock_);
  return handle_ ? pelo::SessionOf(handle_) : nullptr;
}

void NativeSender::frame(std::span<const std::uint8_t> bytes, std::int64_t ptsMicroseconds, bool key) {
  // Held during the native call as well, so teardown() on another thread cannot destroy the handle
  // in the middle of it. The other forwarding methods rely on the same rule.
  std::lock_guard guard(lock_);
  if (handle_) pn_sender_frame(handle_, bytes.data(), bytes.size(), ptsMicroseconds, key ? 1 : 0);
}

void NativeSender::audio(std::span<const std::uint8_t> bytes, std::int64_t ptsMicroseconds) {
  std::lock_guard guard(lock_);
  // After stopAudio() sound is dropped here, while the session and its video carry on.
  if (handle_ && !audioStopped_) pn_sender_audio(handle_, bytes.data(), bytes.size(), ptsMicroseconds);
}

pn_capture_stats NativeSender::captureRecord(const CapturePipelineStats& stats) {
  // A missing figure becomes -1, which the telemetry record treats as not given; 0 would count as
  // a measurement.
  return pn_capture_stats{stats.captureDeliveryP50.value_or(-1.0), stats.captureDeliveryP95.value_or(-1.0),
                          stats.encoderP50.value_or(-1.0), stats.encoderP95.value_or(-1.0),
                          clamp32(stats.frameRateCap)};
}

void NativeSender::captureStats(const CapturePipelineStats& stats) {
  const pn_capture_stats record = captureRecord(stats);
  std::lock_guard guard(lock_);
  if (handle_) pn_sender_capture_stats(handle_, &record);
}

void NativeSender::message(const std::string& source, const std::string& messageNamespace, const std::string& text) {
  std::lock_guard guard(lock_);
  if (handle_) pn_sender_message(handle_, source.c_str(), messageNamespace.c_str(), text.c_str());
}

bool NativeSender::canEncode(std::int64_t ptsMicroseconds) {
  std::lock_guard guard(lock_);
  // Without a session the answer is no, so nothing is admitted for encoding before start() or
  // after teardown().
  return handle_ && pn_sender_can_encode(handle_, ptsMicroseconds) != 0;
}

std::function<bool(std::int64_t)> NativeSender::admission(std::weak_ptr<NativeSender> sender) {
  // The returned function does not keep the sender alive, and answers false once it is gone.
  // During a call the locked pointer keeps the sender from being destroyed midway.
  return [sender = std::move(sender)](std::int64_t ptsMicroseconds) {
    auto kept = sender.lock();
    return kept && kept->canEncode(ptsMicroseconds);
  };
}

void NativeSender::setPlayoutDelay(std::int64_t milliseconds) {
  std::lock_guard guard(lock_);
  if (handle_) pn_sender_set_playout_delay(handle_, clamp32(milliseconds));
}

void NativeSender::setExtraDelay(std::int64_t milliseconds) {
  std::lock_guard guard(lock_);
  if (handle_) pn_sender_set_extra_delay(handle_, clamp32(milliseconds));
}

void NativeSender::setEncoder(bool lowLatency) {
  std::lock_guard guard(lock_);
  if (handle_) pn_sender_set_encoder(handle_, lowLatency ? 1 : 0);
}

void NativeSender::setLabAdmissionControl(bool enabled) {
  std::lock_guard guard(lock_);
  if (handle_) pn_sender_set_lab_admission_control(handle_, enabled ? 1 : 0);
}

std::optional<std::pair<std::int32_t, std::int32_t>> NativeSender::negotiated() {
  std::lock_guard guard(lock_);
  if (!handle_) return std::nullopt;
  std::int32_t frameRate = 0;
  std::int32_t bitRate = 0;
  pn_sender_negotiated(handle_, &frameRate, &bitRate);
  return std::make_pair(frameRate, bitRate);
}

std::optional<pn_receiver_limits> NativeSender::receiverLimits() {
  std::lock_guard guard(lock_);
  pn_receiver_limits limits{};
  // An empty result means either that there is no session or that the native call reported no
  // limits.
  if (!handle_ || !pn_sender_receiver_limits(handle_, &limits)) return std::nullopt;
  return limits;
}

void NativeSender::stopAudio() {
  std::lock_guard guard(lock_);
  audioStopped_ = true;
}

void NativeSender::teardown() {
  std::lock_guard guard(lock_);
  // Makes repeated calls harmless, such as an explicit teardown() followed by the destructor's.
  if (!handle_) return;
  pn_sender_destroy(handle_);
  handle_ = nullptr;
}

bool NativeSender::live() const {
  std::lock_guard guard(lock_);
  return handle_ != nullptr;
}

void NativeSender::sessionCallback(void* context, std::int32_t kind, const char* a, const char* b,
                                   const char* message) {
  if (!context) return;
  auto* self = static_cast<NativeSender*>(context);
  // The text is copied because the queued task runs after this callback has returned, when the
  // pointers may no longer be valid. Null becomes an empty string.
  std::string first = a ? a : "";
  std::string second = b ? b : "";
  std::string text = message ? message : "";
  if (kind == 2) {
    // Runs directly on the calling thread, without waiting for the main queue, so the handler must
    // not assume it is on the main thread.
    if (self->onKeyframe) self->onKeyframe();
    return;
  }
  // Recorded before queueing, so the journal keeps the record even if the sender is torn down
  // before the posted task runs.
  if (kind == 4 && self->journal_) self->journal_->record(text);
  // This function takes no lock_ itself, as teardown() holds it while destroying the session; the
  // check through live() is left to the posted task.
  self->mainQueue_.post([weak = self->weak_from_this(), kind, first = std::move(first), second = std::move(second),
                         text = std::move(text)] {
    const std::shared_ptr<NativeSender> sender = weak.lock();
    if (!sender) return;
    if (!sender->live()) return;  // destroyed while this was queued
    sender->deliver(kind, first, second, text);
  });
}

void NativeSender::deliver(std::int32_t kind, const std::string& a, const std::string& b,
                           const std::string& message) {
  switch (kind) {
    case 0:
      if (onMessage) onMessage(a, b, message);
      break;
    case 1:
      if (onReady) onReady();
      break;
    case 3: fail(message, CastFailureDisposition::end); break;
    case 4:
      // Text that does not decode is dropped without a report.
      if (auto telemetry = SenderTelemetry::decode(message); telemetry && onTelemetry) onTelemetry(*telemetry);
      break;
    // Differs from kind 3 only in the disposition, which tells the owner to retry instead of
    // ending.
    case 5: fail(message, CastFailureDisposition::retry); break;
    case 6:
      if (onFormatRefused) {
        onFormatRefused(message);
      } else {
        // Without a handler for refused formats, the refusal ends the session like kind 3.
        fail(message, CastFailureDisposition::end);
      }
      break;
    default: break;  // 2 was handled on the sender thread; unknown kinds are ignored
  }
}

void NativeSender::fail(const std::string& message, CastFailureDisposition disposition) {
  // Only one handler is called. onError is the fallback and does not learn the disposition, so its
  // owner cannot tell a retry from an end.
  if (onFailure) {
    onFailure(message, disposition);
  } else if (onError) {
    onError(message);
  }
}

}  // namespace pelorin
