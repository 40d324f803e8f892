/*
 * Runs one casting session on a thread of its own: it offers streams to the TV, then takes encoded
 * frames from the caller and passes them on for sending. Caller threads touch only atomics,
 * mutex-guarded snapshots and the task queue, while the socket, messenger and senders belong to
 * the sender thread. Text for the receiver leaves through config_.callback and its replies come
 * back through Message. The first failure latches failed_ and is reported once; the destructor
 * then queues Teardown and waits for the thread.
 */
#include "sender/native/native_sender.h"

#include <json/value.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "base/log.h"
#include "sender/native/sender_impl.h"
#include "sender/native/streaming/sender_packet_router.h"
#include "sender/native/streaming/statistics_collector.h"

namespace pelo {

using streaming::Clock;
using streaming::Error;
using streaming::IPAddress;
using streaming::IPEndpoint;
using streaming::cast::Environment;

namespace {

constexpr std::size_t kSocketBufferSize = 512 * 1024;

StreamFormat FormatOf(const SenderConfig& config, const SenderSwitches& switches) {
  StreamFormat format;
  format.width = config.width;
  format.height = config.height;
  format.frame_rate = config.frame_rate;
  format.max_bit_rate = config.max_bit_rate;
  format.playout_delay_ms = config.playout_delay_ms;
  format.audio = config.audio;
  // Two-way choices: a codec value other than kHevc becomes H.264 here, and one other than kOpus
  // becomes AAC below.
  format.video_codec = config.video_codec == VideoCodec::kHevc ? streaming::cast::VideoCodec::kHevc
                                                               : streaming::cast::VideoCodec::kH264;
  format.audio_codec = config.audio_codec == AudioCodec::kOpus ? streaming::cast::AudioCodec::kOpus
                                                               : streaming::cast::AudioCodec::kAac;
  format.adaptive_playout = switches.adaptive_playout;
  return format;
}

}  // namespace

NativeSender::NativeSender(SenderConfig config) : NativeSender(std::move(config), Options()) {}

NativeSender::NativeSender(SenderConfig config, Options options)
    : config_(std::move(config)),
      clock_(options.clock),
      task_runner_(options.clock, streaming::TaskRunnerImpl::kDefaultIdleWait),
      switches_(ReadSenderSwitches(options.environment)),
      target_playout_delay_ms_(config_.playout_delay_ms),
      format_(FormatOf(config_, switches_)),
      environment_reader_(options.environment),
      host_clock_(options.host_clock),
      audio_applied_playout_ms_(config_.playout_delay_ms) {
  // Queued before the thread exists and before a caller can hold the object, so Start is ahead of
  // every frame and message.
  task_runner_.PostTask([this] { Start(); });
  thread_ = std::thread([this] { Run(); });
}

NativeSender::~NativeSender() {
  // Set before anything else so that no new callback starts during shutdown. One that already
  // passed the check in Callback may still be running, and the join waits for it. The destructor
  // must therefore not run on the sender thread, for instance from inside the callback, because a
  // thread cannot join itself.
  closing_ = true;
  horizon_valid_ = false;
  task_runner_.PostTask([this] { Teardown(); });
  thread_.join();
}

std::uint64_t NativeSender::FrameBound(std::int32_t width, std::int32_t height) {
  // Widened before multiplying, since the product of two 32-bit sizes can overflow 32 bits.
  const std::int64_t pixels = std::int64_t{width} * std::int64_t{height};
  if (pixels < 1) return 2 * kMiB;
  // Rounds up: a picture one pixel larger than k1080pPixels counts as 2 units and gets 4 * kMiB.
  // The cap of 16 units limits the result to 32 * kMiB.
  const std::int64_t units = (pixels + k1080pPixels - 1) / k1080pPixels;
  return 2 * kMiB * static_cast<std::uint64_t>(std::min<std::int64_t>(16, units));
}

std::int32_t NativeSender::KindForError(Error::Code code) {
  // Socket failures and timeouts count as retryable, all else as a session error. TextForError
  // groups the same codes, so a code added here needs its text there too.
  switch (code) {
    case Error::Code::kSocketBindFailure:
    case Error::Code::kSocketClosedFailure:
    case Error::Code::kSocketConnectFailure:
    case Error::Code::kSocketReadFailure:
    case Error::Code::kSocketSendFailure:
    case Error::Code::kSocketFailure:
    case Error::Code::kAnswerTimeout:
    case Error::Code::kMessageTimeout:
      return kRetryableFailure;
    default:
      return kSessionError;
  }
}

std::string NativeSender::TextForError(Error::Code code) {
  switch (code) {
    case Error::Code::kAnswerTimeout:
    case Error::Code::kMessageTimeout:
      return "La TV ne répond pas à la demande de diffusion. Vérifie qu’elle est allumée, puis réessaie.";
    case Error::Code::kSocketBindFailure:
    case Error::Code::kSocketClosedFailure:
    case Error::Code::kSocketConnectFailure:
    case Error::Code::kSocketReadFailure:
    case Error::Code::kSocketSendFailure:
    case Error::Code::kSocketFailure:
      return "La connexion vidéo avec la TV est coupée. Vérifie le réseau, puis réessaie.";
    default:
      return "La TV a répondu de façon inattendue à la demande de diffusion. Redémarre-la, puis réessaie.";
  }
}

// ---- Caller threads ----

void NativeSender::Message(std::string source_id, std::string message_namespace,
                           std::string message) {
  task_runner_.PostTask([this, source_id = std::move(source_id),
                         message_namespace = std::move(message_namespace),
                         message = std::move(message)] {
    RelayInbound(source_id, message_namespace, message);
  });
}

void NativeSender::Frame(std::vector<std::uint8_t> bytes, std::int64_t pts_us, bool key_frame) {
  // The slot is taken first and given back when the queue is full, so two callers cannot both
  // claim the last one. fetch_add returns the earlier count, hence >=.
  if (pending_video_.fetch_add(1) >= kMaxPendingFrames) {
    pending_video_.fetch_sub(1);
    ScheduleQueueLossRecovery(queue_drops_.fetch_add(1) + 1);
    return;
  }
  // The frame carries the drop count seen when it was queued. OnFrameTask compares it with the
  // last count it saw and so learns whether frames were lost ahead of this one.
  const std::uint64_t noted_drops = queue_drops_.load();
  const Clock::time_point noted_at = clock_();
  // The lambda is mutable so that the bytes can be moved onward instead of copied.
  task_runner_.PostTask([this, bytes = std::move(bytes), pts_us, key_frame, noted_drops,
                         noted_at]() mutable {
    OnFrameTask(std::move(bytes), pts_us, key_frame, noted_drops, noted_at);
  });
}

void NativeSender::AudioFrame(std::vector<std::uint8_t> bytes, std::int64_t pts_us) {
  if (pending_audio_.fetch_add(1) >= kMaxPendingAudio) {
    pending_audio_.fetch_sub(1);
    // A lost audio frame is only counted; unlike video, it starts no recovery.
    audio_drops_.fetch_add(1);
    return;
  }
  task_runner_.PostTask([this, bytes = std::move(bytes), pts_us]() mutable {
    pending_audio_.fetch_sub(1);
    SendAudioFrame(std::move(bytes), pts_us);
  });
}

bool NativeSender::CanEncode(std::int64_t pts_us) {
  if (!switches_.admission) return true;
  // Teardown and ReportFailure clear horizon_valid_, so with admission on, a failed or closing
  // session turns frames away before they are encoded.
  if (horizon_valid_.load() && pts_us <= admission_horizon_.load()) return true;
  admission_deferrals_.fetch_add(1);
  return false;
}

void NativeSender::SetPlayoutDelay(std::int32_t milliseconds) {
  // Zero and negative values are ignored and leave the earlier request in place.
  if (milliseconds > 0) playout_delay_request_.store(milliseconds);
}

void NativeSender::SetExtraDelay(std::int32_t milliseconds) {
  extra_delay_target_ms_.store(std::clamp(milliseconds, 0, 1000));
}

void NativeSender::SetEncoder(bool low_latency) { encoder_low_latency_.store(low_latency ? 1 : 0); }

void NativeSender::SetCaptureStats(const pn_capture_stats& stats) {
  std::lock_guard lock(capture_stats_mutex_);
  capture_stats_ = stats;
}

pn_capture_stats NativeSender::capture_stats() const {
  std::lock_guard lock(capture_stats_mutex_);
  return capture_stats_;
}

void NativeSender::Negotiated(std::int32_t* frame_rate, std::int32_t* bit_rate) const {
  if (frame_rate) *frame_rate = negotiated_frame_rate_.load();
  if (bit_rate) *bit_rate = negotiated_bit_rate_.load();
}

bool NativeSender::ReceiverLimits(pn_receiver_limits* limits) const {
  std::lock_guard lock(limits_mutex_);
  // The caller's struct is left untouched while the limits are unknown, so it may be read only
  // after a true result.
  if (receiver_limits_known_) *limits = receiver_limits_;
  return receiver_limits_known_;
}

// ---- Sender thread ----

void NativeSender::Run() {
  pthread_setname_np(pthread_self(), "pelo.sender");
  // The closest Linux has to an interactive quality of service: a higher
  // scheduling priority, when this process is allowed to take one.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);
  task_runner_.RunUntilStopped();
}

void NativeSender::Start() {
  // Each early return below leaves the later members null. The thread keeps running its queue even
  // so, until the destructor posts Teardown.
  const streaming::ErrorOr<IPAddress> address = IPAddress::Parse(config_.host);
  if (address.is_error()) {
    ReportFailure(kSessionError, "Adresse de TV invalide");
    return;
  }
  receiver_address_ = address.value();
  // Binds the wildcard address of the receiver's own IP version; port 0 lets the system pick a
  // free one.
  environment_ = std::make_unique<Environment>(
      clock_, task_runner_, IPEndpoint{IPAddress::Any(receiver_address_->version()), 0});
  environment_->SetSocketSubscriber(this);
  if (environment_->socket_state() != Environment::SocketState::kReady) {
    ReportFailure(kRetryableFailure, "Impossible d'ouvrir le canal vidéo UDP");
    return;
  }
  environment_->SetSendBufferSize(kSocketBufferSize);
  environment_->SetReceiveBufferSize(kSocketBufferSize);

  statistics_ = std::make_unique<streaming::cast::StatisticsCollector>(clock_);
  // The environment gets a raw pointer, so the collector has to outlive it; Teardown resets them
  // in that order.
  environment_->SetStatisticsCollector(statistics_.get());
  packet_router_ = std::make_unique<streaming::cast::SenderPacketRouter>(
      *environment_, static_cast<int>(BurstBitRate(environment_reader_("ORVANTA_BURST_MBPS"), format_)));
  messenger_ = std::make_unique<streaming::cast::SenderSessionMessenger>(
      this, config_.sender_id, config_.receiver_id, [this](const Error& error) { ReportError(error); },
      task_runner_);

  offer_ = BuildOffer(format_);
  if (!offer_) {
    // No secure random bytes: never offer streams with guessable keys.
    ReportFailure(kSessionError, "Configuration vidéo invalide");
    return;
  }
  streaming::cast::SenderMessage offer_message;
  offer_message.type = streaming::cast::SenderMessage::Type::kOffer;
  offer_message.sequence_number = 1;
  offer_message.valid = true;
  offer_message.offer = *offer_;
  // The answer arrives later as a call to Answered on success or error, while a request that could
  // not be sent is reported at once below.
  const Error sent = messenger_->SendRequest(
      offer_message, streaming::cast::ReceiverMessage::Type::kAnswer,
      [this](streaming::ErrorOr<streaming::cast::ReceiverMessage> reply) { Answered(std::move(reply)); });
  if (!sent.ok()) ReportError(sent);
}

void NativeSender::RelayInbound(const std::string& source_id, const std::string& message_namespace,
                                const std::string& message) {
  // Messages are dropped until SetClient has run, after ResetClient, and once the session has
  // failed.
  if (!message_client_ || failed_.load()) return;
  // Only malformed text from our receiver, or from "*", ends the session. The same text from
  // another source is still passed to the client.
  if ((source_id == config_.receiver_id || source_id == "*") && message_namespace == kWebRtcNamespace &&
      !ParsesAsJsonObject(message)) {
    ReportFailure(kSessionError, "Réponse vidéo invalide de la TV");
    return;
  }
  message_client_->OnMessage(source_id, message_namespace, message);
}

void NativeSender::OnFrameTask(std::vector<std::uint8_t> bytes, std::int64_t pts_us, bool key_frame,
                               std::uint64_t noted_queue_drops, Clock::time_point noted_at) {
  // The slot is freed when the task starts, so kMaxPendingFrames limits frames waiting in the
  // queue, not those already being sent.
  pending_video_.fetch_sub(1);
  peak_send_queue_ = std::max(peak_send_queue_, clock_() - noted_at);
  if (noted_queue_drops != last_seen_queue_drops_) {
    // Stored at once so that one gap asks for one key frame. After 3 drops, the next frame carries
    // 3 against 0 and triggers the check; the one behind it also carries 3 and does not.
    last_seen_queue_drops_ = noted_queue_drops;
    // Frames were lost before this one: the picture needs a key frame, unless
    // this frame is one that can be sent.
    const bool usable_key =
        key_frame && (!last_accepted_video_pts_ || pts_us > *last_accepted_video_pts_);
    // A key frame whose timestamp is not later than the last accepted one does not repair the
    // picture, so a new one is requested in that case too.
    if (!usable_key) RequestKey(clock_());
  }
  SendFrame(std::move(bytes), pts_us, key_frame);
}

void NativeSender::SetClient(Client* client) { message_client_ = client; }

void NativeSender::ResetClient() { message_client_ = nullptr; }

void NativeSender::PostMessage(const std::string& destination_id,
                               const std::string& message_namespace, const std::string& message) {
  Callback(kMessageToSend, destination_id, message_namespace, message);
}

// Nothing waits for this event: Start reads the socket state itself right after subscribing.
void NativeSender::OnSocketReady() {}

void NativeSender::OnSocketInvalid(const Error& error) { ReportError(error); }

void NativeSender::ReportError(const Error& error) { ReportError(error, KindForError(error.code())); }

void NativeSender::ReportError(const Error& error, std::int32_t kind) {
  // Checked here as well as in ReportFailure, so that errors following the first one do not fill
  // the log.
  if (failed_.load()) return;
  pelorin::base::log("Orvanta: envoi vidéo : " + pelorin::base::sanitizedForLog(error.ToString(), 300));
  ReportFailure(kind, TextForError(error.code()));
}

std::int32_t NativeSender::FormatRuleKind(std::int32_t kind, std::int32_t width, std::int32_t height,
                                          bool acknowledged) {
  const std::int64_t pixels = std::int64_t{width} * std::int64_t{height};
  // Above k1080pPixels and without an acknowledgement, any failure kind becomes kFormatRefused. A
  // picture of exactly that size keeps its own kind.
  return pixels > k1080pPixels && !acknowledged ? kFormatRefused : kind;
}

std::int32_t NativeSender::WithFormatRule(std::int32_t kind) const {
  return FormatRuleKind(kind, config_.width, config_.height, acknowledged_);
}

void NativeSender::ReportFailure(std::int32_t kind, const std::string& text) {
  // The exchange lets only the first failure through, even when two race; later ones are dropped
  // without a callback.
  if (failed_.exchange(true)) return;
  horizon_valid_ = false;
  Callback(kind, "", "", text);
}

void NativeSender::Callback(std::int32_t kind, const std::string& a, const std::string& b,
                            const std::string& message) {
  if (closing_.load()) return;
  // The pointers are valid only during this call, so the callee must copy any text it keeps. It
  // runs on the thread that reported, and a slow callee holds that thread up.
  config_.callback(config_.user, kind, a.c_str(), b.c_str(), message.c_str());
}

void NativeSender::Teardown() {
  // Set directly, not through ReportFailure, so that an orderly close reports nothing.
  failed_ = true;
  horizon_valid_ = false;
  // Users go before what they use: the router holds a reference to the environment, and the
  // environment a pointer to the statistics. The stop request comes last and lets RunUntilStopped
  // return, which ends the thread the destructor is joining.
  audio_sender_.reset();
  video_sender_.reset();
  messenger_.reset();
  packet_router_.reset();
  environment_.reset();  // closes the UDP socket
  statistics_.reset();
  task_runner_.RequestStopSoon();
}

}  // namespace pelo
