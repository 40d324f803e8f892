#pragma once
// One Cast Streaming session from here to one receiver application, behind
// the pn_sender_ functions. The caller-side operations (Frame, Message,
// CanEncode, the setters) run on any thread and only copy, count and post;
// everything else runs on the session's own sender thread, which owns every
// streaming-layer object of the session and makes every callback.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sender/native/pn_sender.h"
#include "sender/native/sender_switches.h"
#include "sender/native/streaming/clock.h"
#include "sender/native/streaming/environment.h"
#include "sender/native/streaming/error.h"
#include "sender/native/streaming/ip_address.h"
#include "sender/native/streaming/message_port.h"
#include "sender/native/streaming/task_runner_impl.h"

namespace pelo {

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

class NativeSender final : public streaming::cast::MessagePort,
                           public streaming::cast::Environment::SocketSubscriber {
 public:
  static constexpr std::uint64_t kMiB = 1024 * 1024;
  static constexpr int kMaxPendingFrames = 3;
  static constexpr int kMaxPendingAudio = 8;
  static constexpr std::uint64_t kMaxAudioPacket = 8192;
  static constexpr std::int64_t k1080pPixels = 1920 * 1080;
  static constexpr const char* kWebRtcNamespace = "urn:x-cast:com.google.cast.webrtc";

  // What tests change; the C interface always uses the defaults.
  struct Options {
    streaming::ClockNowFunctionPtr clock = &streaming::Clock::now;
    EnvironmentReader environment = pelorin::base::environment;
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

  std::thread thread_;
};

}  // namespace pelo
