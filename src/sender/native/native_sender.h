#pragma once
// One Cast Streaming session from here to one receiver application, behind
// the pn_sender_ functions. The caller-side operations (Frame, Message,
// CanEncode, the setters) run on any thread and only copy, count and post;
// everything else runs on the session's own sender thread, which owns every
// streaming-layer object of the session and makes every callback.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sender/native/negotiation.h"
#include "sender/native/pn_sender.h"
#include "sender/native/sender_switches.h"
#include "sender/native/streaming/clock.h"
#include "sender/native/streaming/environment.h"
#include "sender/native/streaming/error.h"
#include "sender/native/streaming/ip_address.h"
#include "sender/native/streaming/message_port.h"
#include "sender/native/streaming/sender.h"
#include "sender/native/streaming/session_messenger.h"
#include "sender/native/streaming/task_runner_impl.h"
#include "sender/native/telemetry_record.h"

namespace pelo::streaming::cast {
class SenderImpl;
class SenderPacketRouter;
class StatisticsCollector;
}  // namespace pelo::streaming::cast

namespace pelo {

// Microseconds of the machine's monotonic clock: the clock of the capture's
// presentation time stamps.
std::int64_t HostClockNow();
using HostClockFunction = std::int64_t (*)();

enum class VideoCodec { kH264, kHevc };
enum class AudioCodec { kAac, kOpus };

// Callback kinds.
enum CallbackKind : std::int32_t {
  kMessageToSend = 0,
  kNegotiated = 1,
  kKeyFrameWanted = 2,
  kSessionError = 3,
  kTelemetry = 4,
  kRetryableFailure = 5,
  kFormatRefused = 6,
};

struct SenderConfig {
  std::string host;
  std::string sender_id;
  std::string receiver_id;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t frame_rate = 0;
  std::int32_t max_bit_rate = 0;
  std::int32_t playout_delay_ms = 0;
  bool audio = false;
  VideoCodec video_codec = VideoCodec::kH264;
  AudioCodec audio_codec = AudioCodec::kAac;
  void* user = nullptr;
  pn_sender_callback callback = nullptr;
};

// Counters of the media path, read by the telemetry on the sender thread.
struct MediaCounters {
  std::uint64_t keyframe_requests = 0;
  std::uint64_t dependency_drops = 0;
  std::uint64_t congestion_drops = 0;
  std::uint64_t payload_drops = 0;
  std::uint64_t video_frames = 0;
  std::uint64_t key_frames = 0;
  std::uint64_t key_bytes = 0;
  std::uint64_t delta_bytes = 0;
  std::uint64_t audio_frames = 0;
  std::uint64_t audio_skipped_for_delay = 0;
  std::uint64_t sound_restarts = 0;
  std::uint64_t sound_catch_ups = 0;
  std::uint64_t retransmitted_packets = 0;
  std::int64_t media_anchor_age_us = 0;
  std::int32_t media_anchor_audio = 0;
  // Per second: reset by every telemetry record.
  std::uint64_t late_at_enqueue_frames = 0;
  std::uint64_t peak_key_frame_bytes = 0;
  std::uint64_t peak_delta_frame_bytes = 0;
  streaming::Clock::duration peak_in_flight{0};
  streaming::Clock::duration peak_accepted_gap{0};
  streaming::Clock::duration peak_recovery{0};
};

class NativeSender final : public streaming::cast::MessagePort,
                           public streaming::cast::Sender::Observer,
                           public streaming::cast::Environment::SocketSubscriber {
 public:
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr int kMaxPendingFrames = 3;
  static constexpr int kMaxPendingAudio = 8;
  static constexpr std::uint64_t kMaxAudioPacket = 8192;
  static constexpr std::int64_t k1080pPixels = 1920 * 1080;
  static constexpr const char* kWebRtcNamespace = "urn:x-cast:com.google.cast.webrtc";
  static constexpr streaming::Clock::duration kTelemetryInterval = std::chrono::seconds(1);

  // What tests change; the C interface always uses the defaults.
  struct Options {
    streaming::ClockNowFunctionPtr clock = &streaming::Clock::now;
    EnvironmentReader environment = pelorin::base::environment;
    HostClockFunction host_clock = &HostClockNow;
  };

  // Starts the sender thread, whose first task is Start(). Throws
  // std::system_error when the thread cannot be started.
  explicit NativeSender(SenderConfig config);
  NativeSender(SenderConfig config, Options options);
  // The teardown: returns once the sender thread has ended; no callback is
  // made from the moment it begins.
  ~NativeSender() override;
  NativeSender(const NativeSender&) = delete;
  NativeSender& operator=(const NativeSender&) = delete;

  // Largest video frame accepted for a picture size: 2 MiB per started
  // 1920 × 1080 of pixels, at most 16 of them.
  static std::uint64_t FrameBound(std::int32_t width, std::int32_t height);
  // Callback kind of a streaming-layer error.
  static std::int32_t KindForError(streaming::Error::Code code);
  // The French sentence the user reads for a streaming-layer error, whose own
  // text is English and technical.
  static std::string TextForError(streaming::Error::Code code);
  // A failure that may mean the receiver cannot decode the picture: above
  // 1920 × 1080, before any frame was acknowledged, it is reported as kind 6.
  static std::int32_t FormatRuleKind(std::int32_t kind, std::int32_t width, std::int32_t height,
                                     bool acknowledged);

  // Caller threads.
  void Message(std::string source_id, std::string message_namespace, std::string message);
  // Frames over the frame bound must be refused by the caller before this.
  void Frame(std::vector<std::uint8_t> bytes, std::int64_t pts_us, bool key_frame);
  void AudioFrame(std::vector<std::uint8_t> bytes, std::int64_t pts_us);
  bool CanEncode(std::int64_t pts_us);
  void SetPlayoutDelay(std::int32_t milliseconds);
  void SetExtraDelay(std::int32_t milliseconds);
  void SetEncoder(bool low_latency);
  void SetCaptureStats(const pn_capture_stats& stats);
  void Negotiated(std::int32_t* frame_rate, std::int32_t* bit_rate) const;
  bool ReceiverLimits(pn_receiver_limits* limits) const;

  // MessagePort (sender thread).
  void SetClient(Client* client) override;
  void ResetClient() override;
  void PostMessage(const std::string& destination_id, const std::string& message_namespace,
                   const std::string& message) override;

  // Sender::Observer of the video frame sender (sender thread).
  void OnFrameCanceled(streaming::cast::FrameId frame_id) override;
  void OnPictureLost() override;
  void OnPacketsRetransmitted(int count) override;

  // Environment::SocketSubscriber (sender thread).
  void OnSocketReady() override;
  void OnSocketInvalid(const streaming::Error& error) override;

  const SenderConfig& config() const { return config_; }
  const SenderSwitches& switches() const { return switches_; }
  streaming::TaskRunner& task_runner() { return task_runner_; }
  // Sender thread; null before the start-up task and after the teardown.
  streaming::cast::Environment* environment() const { return environment_.get(); }

  // Read by the telemetry record; any thread.
  std::uint64_t queue_drops() const { return queue_drops_.load(); }
  std::uint64_t audio_drops() const { return audio_drops_.load(); }
  std::uint64_t encoding_admission_deferrals() const { return admission_deferrals_.load(); }
  std::int32_t pending_frames() const { return pending_video_.load(); }
  std::int32_t pending_audio() const { return pending_audio_.load(); }
  std::int32_t playout_delay_request() const { return playout_delay_request_.load(); }
  std::int32_t extra_delay_target_ms() const { return extra_delay_target_ms_.load(); }
  std::int32_t encoder_low_latency() const { return encoder_low_latency_.load(); }
  pn_capture_stats capture_stats() const;
  bool failed() const { return failed_.load(); }
  // Sender thread.
  const MediaCounters& media_counters() const { return counters_; }
  std::uint32_t receiver_event_log_mask() const { return event_log_mask_; }
  std::int64_t audio_in_flight_budget_ms() const { return audio_in_flight_budget_ms_; }
  std::int64_t applied_extra_delay_us() const { return applied_extra_delay_us_; }
  std::int64_t audio_skip_budget_us() const { return audio_skip_budget_us_; }
  std::int32_t target_playout_delay_ms() const { return target_playout_delay_ms_; }
  // Video and audio frames sent and not yet acknowledged.
  int FramesInFlight() const;
  // The playout window in milliseconds for a stream, and the playout delay in
  // force for video.
  std::int64_t PlayoutWindowNow(std::uint32_t ssrc) const;
  std::int32_t VideoPlayoutDelay() const;
  // The playout delay the receiver last reported for a stream.
  std::optional<std::int32_t> ReceiverPlayoutDelayFor(std::uint32_t ssrc) const;
  // True from the start of the teardown.
  bool closing() const { return closing_.load(); }

 private:
  // Sender thread.
  void Run();
  void Start();
  void RelayInbound(const std::string& source_id, const std::string& message_namespace,
                    const std::string& message);
  // The failure gate: only the session's first failure is reported.
  void ReportFailure(std::int32_t kind, const std::string& text);
  // Logs the error's detail and reports its French sentence.
  void ReportError(const streaming::Error& error, std::int32_t kind);
  void ReportError(const streaming::Error& error);
  // Kind 6 in place of 3 or 5 above 1920 × 1080 before any acknowledgement.
  std::int32_t WithFormatRule(std::int32_t kind) const;
  void Callback(std::int32_t kind, const std::string& a, const std::string& b,
                const std::string& message);
  // The frame task: the frame has reached the sender thread.
  void OnFrameTask(std::vector<std::uint8_t> bytes, std::int64_t pts_us, bool key_frame,
                   std::uint64_t noted_queue_drops, streaming::Clock::time_point noted_at);
  void SendFrame(std::vector<std::uint8_t> bytes, std::int64_t pts_us, bool key_frame);
  void SendAudioFrame(std::vector<std::uint8_t> bytes, std::int64_t pts_us);
  void Teardown();

  // Negotiation.
  void Answered(streaming::ErrorOr<streaming::cast::ReceiverMessage> reply);
  void FailVideoFormat(const std::string& text, bool smaller_format_may_work);
  void StartStreaming();

  // Media and recovery.
  void RequestKey(streaming::Clock::time_point t);
  void ScheduleKeyframeRetry();
  // Caller threads or sender thread.
  void ScheduleQueueLossRecovery(std::uint64_t drop_count);
  void RefreshAdmissionHorizon();
  // The video frame sender's in-flight limit, narrowed to the playout window.
  streaming::Clock::duration VideoInFlightLimit() const;
  // The audio frame sender's in-flight limit, narrowed the same way unless a
  // fixed budget was asked for.
  streaming::Clock::duration AudioInFlightLimit() const;
  // Host time now; refreshes the host clock offset.
  std::int64_t SampleHostClock();
  void SetMediaAnchor(std::int64_t pts_us, std::int64_t host_now_us, streaming::Clock::time_point now,
                      bool audio);
  streaming::Clock::time_point ReferenceTime(std::int64_t pts_us,
                                             std::optional<streaming::Clock::time_point>& last);
  void Watchdog();

  // Telemetry: one record a second from the ANSWER on.
  void ReportTelemetry();
  void ReportReferenceTiming(TelemetryFigures& record);
  void ReportReceiverPlayout(TelemetryFigures& record);
  void SoundCatchUp(const ReceiverEventFigures& events);
  void ResetPerSecondFigures();

  const SenderConfig config_;
  const streaming::ClockNowFunctionPtr clock_;
  streaming::TaskRunnerImpl task_runner_;
  const SenderSwitches switches_;

  // Negotiated values, 0 until the ANSWER is accepted.
  std::atomic<std::int32_t> negotiated_frame_rate_{0};
  std::atomic<std::int32_t> negotiated_bit_rate_{0};

  mutable std::mutex limits_mutex_;
  pn_receiver_limits receiver_limits_{};
  bool receiver_limits_known_ = false;

  mutable std::mutex capture_stats_mutex_;
  pn_capture_stats capture_stats_{-1, -1, -1, -1, 0};

  std::atomic<bool> failed_{false};
  // Set when pn_sender_destroy begins: no callback from then on.
  std::atomic<bool> closing_{false};
  bool acknowledged_ = false;
  // The first frame sent must be a key frame.
  bool key_wanted_ = true;

  std::atomic<std::int32_t> playout_delay_request_{0};
  std::int32_t target_playout_delay_ms_;
  std::atomic<std::int32_t> extra_delay_target_ms_{0};
  std::atomic<std::int32_t> encoder_low_latency_{-1};

  // Encode admission.
  std::atomic<bool> horizon_valid_{false};
  std::atomic<std::int64_t> admission_horizon_{INT64_MIN};
  std::atomic<std::uint64_t> admission_deferrals_{0};

  // Intake.
  std::atomic<std::int32_t> pending_video_{0};
  std::atomic<std::uint64_t> queue_drops_{0};
  std::atomic<std::int32_t> pending_audio_{0};
  std::atomic<std::uint64_t> audio_drops_{0};
  // Sender thread: longest wait of a video frame for the sender thread.
  streaming::Clock::duration peak_send_queue_{0};

  // Sender thread only.
  std::optional<streaming::IPAddress> receiver_address_;
  std::unique_ptr<streaming::cast::Environment> environment_;
  Client* message_client_ = nullptr;

  // Negotiation (sender thread).
  const StreamFormat format_;
  const EnvironmentReader environment_reader_;
  const HostClockFunction host_clock_;
  std::unique_ptr<streaming::cast::StatisticsCollector> statistics_;
  std::unique_ptr<streaming::cast::SenderPacketRouter> packet_router_;
  std::unique_ptr<streaming::cast::SenderSessionMessenger> messenger_;
  std::optional<streaming::cast::Offer> offer_;
  std::unique_ptr<streaming::cast::SenderImpl> video_sender_;
  std::unique_ptr<streaming::cast::SenderImpl> audio_sender_;
  std::uint32_t event_log_mask_ = 0;
  std::int64_t audio_in_flight_budget_ms_ = 0;
  std::string audio_in_flight_text_;

  // Media (sender thread unless atomic).
  MediaCounters counters_;
  std::atomic<bool> recovery_scheduled_{false};
  std::uint64_t last_seen_queue_drops_ = 0;
  std::optional<std::int64_t> first_video_pts_;
  streaming::Clock::time_point first_video_at_{};
  std::optional<std::int64_t> last_accepted_video_pts_;
  streaming::cast::RtpTimeTicks last_offered_rtp_ = 0;
  streaming::cast::RtpTimeTicks last_accepted_rtp_ = 0;
  std::int64_t applied_extra_delay_us_ = 0;
  std::optional<std::int64_t> audio_extra_delay_us_;
  std::int64_t audio_skip_budget_us_ = 0;
  bool restart_pending_ = false;
  std::int32_t audio_applied_playout_ms_;
  bool anchor_set_ = false;
  std::int64_t anchor_pts_ = 0;
  streaming::Clock::time_point anchor_time_{};
  bool reference_mode_ = false;
  std::optional<std::int64_t> host_clock_offset_;
  std::optional<streaming::Clock::time_point> last_video_reference_;
  std::optional<streaming::Clock::time_point> last_audio_reference_;
  bool key_retry_scheduled_ = false;
  std::optional<streaming::Clock::time_point> last_key_request_;
  std::optional<streaming::Clock::time_point> recovery_start_;
  std::optional<streaming::Clock::time_point> in_flight_since_;
  std::optional<streaming::Clock::time_point> first_accepted_at_;
  std::optional<streaming::Clock::time_point> last_accept_at_;
  std::optional<std::int64_t> first_audio_pts_;
  std::optional<std::int64_t> last_audio_pts_;
  std::optional<streaming::Clock::time_point> first_audio_enqueue_at_;
  bool audio_acknowledged_ = false;
  AgeSamples video_ages_{0};
  AgeSamples key_frame_ages_{0};
  AgeSamples audio_ages_{-600};

  // Telemetry (sender thread).
  streaming::Clock::time_point last_telemetry_at_{};
  std::uint64_t rate_base_frames_ = 0;
  std::uint64_t rate_base_bytes_ = 0;
  // Sound catch-up: reports still to skip, the audio delay that led to the
  // last catch-up (ms, 0 when none), and whether catch-up has given up.
  int catch_up_cooldown_ = 0;
  double catch_up_reference_ms_ = 0;
  bool catch_up_off_ = false;

  std::thread thread_;
};

}  // namespace pelo
