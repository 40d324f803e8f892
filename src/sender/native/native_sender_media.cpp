// The session's negotiation outcome and its media path: the ANSWER checks,
// the frame senders, the frames' timing, key-frame requests, encode
// admission and the watchdog. Everything here runs on the sender thread
// unless a comment says otherwise.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "sender/native/native_sender.h"
#include "sender/native/sender_impl.h"
#include "sender/native/streaming/rtp_defs.h"
#include "sender/native/streaming/sender_packet_router.h"
#include "sender/native/streaming/statistics_collector.h"
#include "sender/native/thread_values.h"

namespace pelo {

using streaming::Clock;
using streaming::Error;
using streaming::ErrorOr;
using streaming::IPEndpoint;
using streaming::cast::Answer;
using streaming::cast::EncodedFrame;
using streaming::cast::FrameMetadata;
using streaming::cast::ReceiverMessage;
using streaming::cast::RtpPayloadType;
using streaming::cast::RtpTimeTicks;
using streaming::cast::SenderImpl;
using streaming::cast::SessionConfig;
using streaming::cast::StreamType;
using namespace std::chrono_literals;

namespace {

// Ticks per second of the RTP timestamps. A picture 16,667 µs after the first lands on tick 1500
// at 90,000, and an AAC frame 21,333 µs after the first on tick 1024 at 48,000.
constexpr int kVideoTimebase = 90000;
constexpr int kAudioTimebase = 48000;
constexpr Clock::duration kKeyRequestInterval = 200ms;
constexpr Clock::duration kWatchdogInterval = 500ms;
// Tested once per watchdog round, so a silence is reported between 2 s and roughly 2.5 s after the
// last packet.
constexpr Clock::duration kReceiverSilenceLimit = 2s;
constexpr Clock::duration kStuckInFlightLimit = 2500ms;
// Stands for no limit when used as an admission horizon, and is also the ceiling of the saturating
// sums.
constexpr std::int64_t kFarPts = std::numeric_limits<std::int64_t>::max();

// (pts − first) µs in ticks of `timebase`, rounded half away from zero and
// saturated.
RtpTimeTicks RtpTicksSince(std::int64_t pts_us, std::int64_t first_us, int timebase) {
  // Both values become doubles before the subtraction, because subtracting two extreme 64-bit
  // integers could overflow.
  const double elapsed = static_cast<double>(pts_us) - static_cast<double>(first_us);
  return streaming::cast::RoundSaturated(elapsed / 1e6 * timebase);
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // A sum overflows only when both terms have the same sign, so the sign of b alone tells which
  // end to saturate to.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kFarPts : std::numeric_limits<std::int64_t>::min();
  return sum;
}

}  // namespace

std::int64_t HostClockNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Nanoseconds are cut down to whole microseconds: 5 s and 1,999 ns gives 5,000,001.
  return std::int64_t{now.tv_sec} * 1'000'000 + now.tv_nsec / 1000;
}

// ---- Negotiation ----

void NativeSender::Answered(ErrorOr<ReceiverMessage> reply) {
  // A reply that arrives after the session has failed must not build senders or announce a
  // negotiation.
  if (failed_.load()) return;
  if (reply.is_error()) {
    ReportError(reply.error(), WithFormatRule(KindForError(reply.error().code())));
    return;
  }
  const ReceiverMessage& message = reply.value();
  const Answer* answer = message.valid && message.type == ReceiverMessage::Type::kAnswer
                             ? std::get_if<Answer>(&message.body)
                             : nullptr;
  if (!answer) {
    {
      std::lock_guard lock(limits_mutex_);
      receiver_limits_ = {};
      // Known but all zero: the receiver has replied and stated no limits, which differs from no
      // reply yet.
      receiver_limits_known_ = true;
    }
    const VideoFormatRefusal refusal = NotAnAnswerRefusal(format_);
    FailVideoFormat(refusal.text, refusal.smaller_format_may_work);
    return;
  }

  {
    std::lock_guard lock(limits_mutex_);
    // Cleared first, so whatever the ANSWER leaves out reads as 0. The lock is needed because
    // caller threads read these limits while this thread fills them.
    receiver_limits_ = {};
    if (answer->constraints) {
      const auto& video = answer->constraints->video;
      receiver_limits_.max_width = video.maxDimensions.width;
      receiver_limits_.max_height = video.maxDimensions.height;
      receiver_limits_.max_frame_rate = video.maxDimensions.frameRate.value();
      receiver_limits_.max_pixels_per_second = video.maxPixelsPerSecond.value_or(0);
      receiver_limits_.max_bit_rate = video.maxBitRate;
    }
    if (answer->display && answer->display->dimensions) {
      receiver_limits_.display_width = answer->display->dimensions->width;
      receiver_limits_.display_height = answer->display->dimensions->height;
    }
    receiver_limits_known_ = true;
  }

  // Relies on offer_ being set and holding at least one video stream; neither is tested here. The
  // audio stream is optional and is passed on as SSRC 0 when absent.
  const auto& video_stream = offer_->videoStreams.front().stream;
  const std::uint32_t audio_ssrc = offer_->audioStreams.empty() ? 0 : offer_->audioStreams.front().stream.ssrc;
  const AnswerDecision decision = DecideAnswer(*answer, format_, video_stream.ssrc, audio_ssrc);
  event_log_mask_ = decision.event_log_mask;
  if (decision.refusal) {
    FailVideoFormat(decision.refusal->text, decision.refusal->smaller_format_may_work);
    return;
  }
  // Stored only once the ANSWER is accepted and before the kNegotiated callback, so both values
  // are in place when the caller hears of the negotiation.
  negotiated_frame_rate_.exchange(decision.frame_rate);
  negotiated_bit_rate_.exchange(decision.bit_rate);

  receiver_endpoint = IPEndpoint{*receiver_address_, static_cast<std::uint16_t>(answer->udpPort)};
  environment_->set_remote_endpoint(receiver_endpoint);

  const std::int64_t lead = switches_.reference_lead_ms;
  const std::int64_t extra = extra_delay_target_ms_.load();
  SessionConfig video;
  video.sender_ssrc = video_stream.ssrc;
  video.receiver_ssrc = decision.video_receiver_ssrc;
  video.rtp_timebase = kVideoTimebase;
  video.channels = 1;
  video.target_playout_delay = video_stream.targetDelay;
  video.aes_secret_key = video_stream.aesKey;
  video.aes_iv_mask = video_stream.aesIvMask;
  video.is_pli_enabled = true;
  video.stream_type = StreamType::kVideo;
  if (auto text = environment_reader_("ORVANTA_AUDIO_IN_FLIGHT_MS")) audio_in_flight_text_ = *text;
  // The limit is fixed here from the offered delay and the extra delay of this moment.
  // VideoInFlightLimit can narrow it later as delays change, but never widens it.
  video.max_in_flight_duration =
      std::chrono::milliseconds(VideoInFlightWindow(video_stream.targetDelay.count(), extra, lead));
  if (!video.IsValid()) {
    ReportFailure(kSessionError, "Configuration vidéo invalide");
    return;
  }
  // The old sender is destroyed before its replacement is built. Assigning directly would keep
  // both alive for a moment on the same packet router and with the same SSRC.
  video_sender_.reset();
  video_sender_ = std::make_unique<SenderImpl>(*environment_, *packet_router_, video, RtpPayloadType::kVideo);
  // Only the video sender gets this observer, so acknowledgements, picture losses and
  // retransmission counts concern video alone.
  video_sender_->SetObserver(this);

  // Without a receiver SSRC for audio no audio sender is built, and SendAudioFrame then discards
  // what it is given.
  if (decision.audio_receiver_ssrc) {
    const auto& audio_stream = offer_->audioStreams.front().stream;
    SessionConfig audio;
    audio.sender_ssrc = audio_stream.ssrc;
    audio.receiver_ssrc = *decision.audio_receiver_ssrc;
    audio.rtp_timebase = kAudioTimebase;
    audio.channels = 2;
    audio.target_playout_delay = audio_stream.targetDelay;
    audio.aes_secret_key = audio_stream.aesKey;
    audio.aes_iv_mask = audio_stream.aesIvMask;
    audio.is_pli_enabled = true;
    audio.stream_type = StreamType::kAudio;
    const std::int64_t p = LeadAdjusted(audio_stream.targetDelay.count() + extra, lead);
    audio_in_flight_budget_ms_ = AudioInFlightBudget(p, audio_in_flight_text_);
    audio.max_in_flight_duration = std::chrono::milliseconds(audio_in_flight_budget_ms_);
    // An unusable audio configuration leaves the session without sound.
    if (audio.IsValid()) {
      audio_sender_ = std::make_unique<SenderImpl>(*environment_, *packet_router_, audio, RtpPayloadType::kAudio);
    }
  }
  StartStreaming();
}

void NativeSender::StartStreaming() {
  // The horizon is published before the caller is told of the negotiation. Nothing is in flight
  // yet, so with admission switched on it is kFarPts and the first picture is not held back.
  RefreshAdmissionHorizon();
  Callback(kNegotiated, "", "", "");
  // key_wanted_ starts out true, but no request has been made yet, so this one is not taken for a
  // repeat and the callback is made.
  RequestKey(clock_());
  // The first round runs at once and posts the next; the silence test stays idle until a video
  // frame has been accepted.
  Watchdog();
  last_telemetry_at_ = clock_();
  task_runner_.PostTaskWithDelay([this] { ReportTelemetry(); }, kTelemetryInterval);
}

void NativeSender::FailVideoFormat(const std::string& text, bool smaller_format_may_work) {
  // The kind comes from the format itself and does not pass through WithFormatRule, unlike the
  // failures of the watchdog.
  const FailureReport report = VideoFormatFailure({text, smaller_format_may_work}, format_);
  ReportFailure(report.kind, report.message);
}

// ---- Key frames ----

void NativeSender::RequestKey(Clock::time_point t) {
  if (failed_.load()) return;
  const bool already_wanted = key_wanted_;
  key_wanted_ = true;
  // Kept from the first request of a loss until the next accepted frame, so repeated requests do
  // not shorten the measured recovery time.
  if (!recovery_start_) recovery_start_ = t;
  // Repeats within 200 ms are silenced only while a key frame is still awaited. With requests at 0
  // and 50 ms the second makes no callback, and the retry timer asks again at 200 ms. A new loss
  // just after an accepted key frame is reported immediately.
  const bool recent = already_wanted && last_key_request_ && t - *last_key_request_ < kKeyRequestInterval;
  if (!recent) {
    last_key_request_ = t;
    ++counters_.keyframe_requests;
    Callback(kKeyFrameWanted, "", "", "");
  }
  ScheduleKeyframeRetry();
}

void NativeSender::ScheduleKeyframeRetry() {
  // At most one retry timer is pending. Before the first accepted frame there is none; refused
  // delta frames then repeat the request themselves through SendFrame.
  if (!first_accepted_at_ || key_retry_scheduled_ || failed_.load() || !key_wanted_ || !last_key_request_) {
    return;
  }
  key_retry_scheduled_ = true;
  const Clock::duration delay = std::max(Clock::duration(0), *last_key_request_ + kKeyRequestInterval - clock_());
  task_runner_.PostTaskWithDelay(
      [this] {
        key_retry_scheduled_ = false;
        // The key frame may have been accepted while the timer waited, in which case nothing more
        // is asked and the chain of retries ends.
        if (!failed_.load() && key_wanted_) RequestKey(clock_());
      },
      delay);
}

void NativeSender::ScheduleQueueLossRecovery(std::uint64_t drop_count) {
  // The exchange lets one thread post the task; drops that occur while it is pending are picked up
  // by the recount at its end.
  if (recovery_scheduled_.exchange(true)) return;
  // Waits about one frame interval, 16,666 µs at 60 frames a second. Rates below 2 use one second,
  // which also avoids a division by zero.
  const Clock::duration interval =
      config_.frame_rate < 2 ? Clock::duration(1s) : Clock::duration(1'000'000 / config_.frame_rate);
  task_runner_.PostTaskWithDelay(
      [this, drop_count] {
        if (failed_.load() || !video_sender_) {
          recovery_scheduled_ = false;
          return;
        }
        // A loss already handled elsewhere has raised last_seen_queue_drops_ to this count, and
        // then no second key frame is requested for it.
        if (drop_count > last_seen_queue_drops_) {
          if (pending_video_.load() > 0) {
            // The frames still waiting will tell (OnFrameTask) or this runs again.
            recovery_scheduled_ = false;
            ScheduleQueueLossRecovery(queue_drops_.load());
            return;
          }
          last_seen_queue_drops_ = drop_count;
          RequestKey(clock_());
        }
        // The flag is cleared before the counter is read again. In the opposite order, a drop
        // counted between the two steps would find the flag still set and be left without a
        // recovery.
        recovery_scheduled_ = false;
        const std::uint64_t current = queue_drops_.load();
        if (current > last_seen_queue_drops_) ScheduleQueueLossRecovery(current);
      },
      interval);
}

// ---- Timing ----

std::int64_t NativeSender::SampleHostClock() {
  std::int64_t after = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::int64_t before = host_clock_();
    const std::int64_t now = clock_().time_since_epoch().count();
    after = host_clock_();
    // The session clock is read between two host readings, and the sample counts only if these lie
    // at most 50 µs apart. If three attempts fail, the previous offset stays, or none if there was
    // none.
    const std::int64_t spread = after - before;
    if (spread < 0 || spread > 50) continue;
    // Compares the session clock with the middle of the two host readings: before 1000, now 5010
    // and after 1020 give 5010 − 1000 − 10 = 4000.
    const std::int64_t offset = now - before - spread / 2;
    // Differences up to 1 ms are taken as measurement noise and ignored, so the reference times do
    // not jitter with each sample.
    if (!host_clock_offset_ || std::abs(offset - *host_clock_offset_) > 1000) host_clock_offset_ = offset;
    break;
  }
  return after;
}

std::optional<std::int32_t> NativeSender::ReceiverPlayoutDelayFor(std::uint32_t ssrc) const {
  // Bound once: with the lookup inlined on the thread-local itself, GCC 12's
  // UndefinedBehaviorSanitizer reports a null `this` that is not there.
  const std::unordered_map<std::uint32_t, std::int32_t>& reported = receiver_playout_delay_ms;
  const auto it = reported.find(ssrc);
  if (it == reported.end()) return std::nullopt;
  return it->second;
}

std::int64_t NativeSender::PlayoutWindowNow(std::uint32_t ssrc) const {
  std::int64_t base = target_playout_delay_ms_;
  // Takes the larger of the sender's own target and the receiver's report: 400 and 500 ms with 30
  // ms of applied extra delay give 530 ms before the lead adjustment.
  if (const auto reported = ReceiverPlayoutDelayFor(ssrc)) base = std::max<std::int64_t>(base, *reported);
  // Until the first frame sets the anchor no extra delay has been applied, so the requested target
  // stands in for it.
  const std::int64_t extra = anchor_set_ ? applied_extra_delay_us_ / 1000 : extra_delay_target_ms_.load();
  return LeadAdjusted(base + extra, switches_.reference_lead_ms);
}

std::int32_t NativeSender::VideoPlayoutDelay() const {
  if (offer_ && !offer_->videoStreams.empty()) {
    // The receiver's report wins here even when it is the smaller value, unlike in
    // PlayoutWindowNow.
    if (const auto reported = ReceiverPlayoutDelayFor(offer_->videoStreams.front().stream.ssrc)) return *reported;
  }
  return target_playout_delay_ms_;
}

Clock::duration NativeSender::VideoInFlightLimit() const {
  // The caller must have checked that video_sender_ exists. The window is in milliseconds and the
  // clock counts microseconds, hence the factor 1000 below.
  Clock::duration limit = video_sender_->GetMaxInFlightMediaDuration();
  if (!switches_.earlier_latency_profile) {
    const std::int64_t window = InFlightWindow(PlayoutWindowNow(video_sender_->config().sender_ssrc));
    limit = std::min(limit, Clock::duration(window * 1000));
  }
  return limit;
}

void NativeSender::SetMediaAnchor(std::int64_t pts_us, std::int64_t host_now_us, Clock::time_point now,
                                  bool audio) {
  counters_.media_anchor_age_us = host_now_us - pts_us;
  counters_.media_anchor_audio = audio ? 1 : 0;
  const std::int64_t distance = host_now_us - pts_us;
  // Reference mode ties frame times to the capture clock. It needs a measured clock offset and a
  // time stamp within 2 s of the host clock, since a stamp from another time base would give
  // meaningless times. SendFrame and SendAudioFrame call this only while no anchor is set, so the
  // first frame, picture or sound, decides for both streams.
  reference_mode_ = format_.video_codec != streaming::cast::VideoCodec::kHevc &&
                    encoder_low_latency_.load() != 0 && host_clock_offset_ && !switches_.anchor_first &&
                    distance >= -2'000'000 && distance <= 2'000'000;
  anchor_pts_ = pts_us;
  anchor_time_ = now;
  anchor_set_ = true;
}

Clock::time_point NativeSender::ReferenceTime(std::int64_t pts_us, std::optional<Clock::time_point>& last) {
  const std::int64_t lead_us = std::int64_t{switches_.reference_lead_ms} * 1000;
  if (reference_mode_) {
    // Extra delay moves the reference later and the lead moves it earlier: pts 1,000,000 with
    // offset 500,000, extra 20,000 and a lead of 10 ms gives 1,510,000.
    Clock::time_point reference{Clock::duration(pts_us + *host_clock_offset_ + applied_extra_delay_us_ - lead_us)};
    // A shrinking extra delay or a renewed clock offset could move time backwards, so a reference
    // is at least one clock tick after the previous one of its stream.
    if (last && reference <= *last) reference = *last + Clock::duration(1);
    last = reference;
    return reference;
  }
  // Without a usable capture clock, times run from the anchor: the moment the first frame was
  // handled plus the distance between the time stamps.
  return anchor_time_ + Clock::duration(pts_us - anchor_pts_ + applied_extra_delay_us_ - lead_us);
}

Clock::duration NativeSender::AudioInFlightLimit() const {
  Clock::duration budget = audio_sender_->GetMaxInFlightMediaDuration();
  if (!switches_.earlier_latency_profile) {
    // Only a whole number from 100 to 2000 acts as a fixed budget; other text falls back to the
    // current playout window. Either way the limit set at negotiation remains the ceiling.
    const std::optional<std::int64_t> fixed = WholeDecimalInRange(audio_in_flight_text_, 100, 2000);
    const std::int64_t ms = fixed ? *fixed : PlayoutWindowNow(audio_sender_->config().sender_ssrc);
    budget = std::min(budget, Clock::duration(ms * 1000));
  }
  return budget;
}

// ---- Video ----

void NativeSender::SendFrame(std::vector<std::uint8_t> bytes, std::int64_t pts_us, bool key_frame) {
  if (!video_sender_ || failed_.load() || bytes.empty()) return;
  const Clock::time_point now = clock_();

  // A delta frame is useless to the receiver once something before it was lost, so all of them are
  // refused until a key frame has been accepted.
  if (!key_frame && (key_wanted_ || video_sender_->NeedsKeyFrame())) {
    ++counters_.dependency_drops;
    RequestKey(now);
    return;
  }
  // Time stamps must rise strictly from one accepted frame to the next. A repeated or older one is
  // dropped without a counter or a key-frame request.
  if (last_accepted_video_pts_ && pts_us <= *last_accepted_video_pts_) return;
  if (!first_video_pts_) {
    // The origin of the video RTP timestamps, kept even if this very frame is refused further
    // down.
    first_video_pts_ = pts_us;
    first_video_at_ = now;
  }

  EncodedFrame frame;
  frame.frame_id = video_sender_->GetNextFrameId();
  frame.dependency = key_frame ? FrameMetadata::Dependency::kKeyFrame : FrameMetadata::Dependency::kDependent;
  // A key frame refers to itself and a delta frame to the id just before it. This is why every
  // refusal below asks for a new key frame.
  frame.referenced_frame_id = key_frame ? frame.frame_id : frame.frame_id - 1;
  frame.rtp_timestamp = RtpTicksSince(pts_us, *first_video_pts_, kVideoTimebase);
  const std::int64_t host_now = SampleHostClock();

  // The applied extra delay ramps toward its target: quickly up, slowly down.
  const std::int64_t target_us = std::int64_t{extra_delay_target_ms_.load()} * 1000;
  if (!anchor_set_) {
    applied_extra_delay_us_ = target_us;
  } else {
    // Each step is at most 4 ms up or 1 ms down per video frame, so going from 0 to 100 ms takes
    // 25 frames and coming back takes 100. The first frame takes the target at once.
    applied_extra_delay_us_ += std::clamp<std::int64_t>(target_us - applied_extra_delay_us_, -1000, 4000);
  }
  // When the delay shrinks, the sound has to lose the same amount. The difference joins a budget
  // that SendAudioFrame spends in whole frames: 22 steps of 1 ms make 22,000 µs, enough to skip
  // one AAC frame and keep 667 µs.
  if (audio_extra_delay_us_ && applied_extra_delay_us_ < *audio_extra_delay_us_ && switches_.skip_on_ramp) {
    audio_skip_budget_us_ += *audio_extra_delay_us_ - applied_extra_delay_us_;
    audio_extra_delay_us_ = applied_extra_delay_us_;
  }
  // Acts once the ramp has reached its target and the sound's delay lags it by more than 20 ms.
  // The sound is then silenced for its playout window plus 40 ms; a window of 400 ms gives a
  // budget of 440,000 µs, or 20 AAC frames. restart_pending_ prevents adding it again with the
  // next picture.
  if (switches_.sound_restart && audio_extra_delay_us_ && !restart_pending_ &&
      applied_extra_delay_us_ == target_us && applied_extra_delay_us_ - *audio_extra_delay_us_ > 20'000) {
    const std::int64_t x = LeadAdjusted(target_playout_delay_ms_ + *audio_extra_delay_us_ / 1000,
                                        switches_.reference_lead_ms);
    audio_skip_budget_us_ += x * 1000 + 40'000;
    restart_pending_ = true;
    ++counters_.sound_restarts;
  }
  if (!anchor_set_) SetMediaAnchor(pts_us, host_now, now, false);
  const Clock::time_point reference = ReferenceTime(pts_us, last_video_reference_);
  frame.reference_time = reference;
  frame.capture_begin_time = reference;
  frame.capture_end_time = reference;

  const std::int32_t requested = playout_delay_request_.load();
  // The new delay travels with a frame, so the request stays pending until a frame carrying it has
  // been accepted.
  if (requested > 0 && requested != target_playout_delay_ms_) {
    frame.new_playout_delay = std::chrono::milliseconds(requested);
  }

  last_offered_rtp_ = frame.rtp_timestamp;
  const Clock::duration in_flight = video_sender_->GetInFlightMediaDuration(frame.rtp_timestamp);
  counters_.peak_in_flight = std::max(counters_.peak_in_flight, in_flight);
  // Counted before the frame is enqueued, because the stuck timer further down needs to know
  // whether the line was empty.
  const int frames_in_flight = video_sender_->GetInFlightFrameCount();
  // Exactly at the limit a frame still passes, which matches the horizon computed in
  // RefreshAdmissionHorizon.
  if (in_flight > VideoInFlightLimit()) {
    ++counters_.congestion_drops;
    RequestKey(now);
    return;
  }
  frame.data = bytes;
  const auto result = video_sender_->EnqueueFrame(frame);
  if (result != streaming::cast::Sender::OK) {
    // Limits on ids or on duration in flight count as congestion; the remaining refusals are put
    // down to the frame itself.
    if (result == streaming::cast::Sender::REACHED_ID_SPAN_LIMIT ||
        result == streaming::cast::Sender::MAX_DURATION_IN_FLIGHT) {
      ++counters_.congestion_drops;
    } else {
      ++counters_.payload_drops;
    }
    RequestKey(now);
    return;
  }

  if (frame.new_playout_delay.count() > 0) {
    target_playout_delay_ms_ = requested;
    std::int32_t expected = requested;
    // Clears the request only if it still holds the value just sent. A newer one set meanwhile by
    // a caller thread survives for the next frame.
    playout_delay_request_.compare_exchange_strong(expected, 0);
  }
  // Restarts only when nothing was in flight, so continued sending cannot hide a receiver that has
  // stopped acknowledging.
  if (frames_in_flight == 0 || !in_flight_since_) in_flight_since_ = now;
  if (last_accept_at_) counters_.peak_accepted_gap = std::max(counters_.peak_accepted_gap, now - *last_accept_at_);
  last_accept_at_ = now;
  if (recovery_start_) {
    counters_.peak_recovery = std::max(counters_.peak_recovery, now - *recovery_start_);
    recovery_start_.reset();
  }
  const double age_ms = static_cast<double>(host_now - pts_us) / 1000.0;
  video_ages_.Add(age_ms);
  if (key_frame) key_frame_ages_.Add(age_ms);
  // Late means that less than 20 ms of the playout delay is left: with 400 ms, a frame enqueued
  // more than 380 ms after its reference time.
  if (now - reference > Clock::duration(std::int64_t{VideoPlayoutDelay()} * 1000 - 20'000)) {
    ++counters_.late_at_enqueue_frames;
  }
  ++counters_.video_frames;
  if (key_frame) {
    ++counters_.key_frames;
    counters_.key_bytes += bytes.size();
    counters_.peak_key_frame_bytes = std::max<std::uint64_t>(counters_.peak_key_frame_bytes, bytes.size());
  } else {
    counters_.delta_bytes += bytes.size();
    counters_.peak_delta_frame_bytes = std::max<std::uint64_t>(counters_.peak_delta_frame_bytes, bytes.size());
  }
  key_wanted_ = false;
  last_accepted_video_pts_ = pts_us;
  last_accepted_rtp_ = frame.rtp_timestamp;
  // Must follow the update of last_accepted_rtp_, from which the horizon is computed.
  RefreshAdmissionHorizon();
  // From here on the key-frame retry timer and the watchdog's silence test are active.
  if (!first_accepted_at_) first_accepted_at_ = now;
}

void NativeSender::RefreshAdmissionHorizon() {
  if (!switches_.admission) return;
  if (failed_.load() || !video_sender_) {
    horizon_valid_ = false;
    return;
  }
  // With nothing in flight no frame can exceed the limit, whatever its time stamp.
  if (video_sender_->GetInFlightFrameCount() == 0) {
    admission_horizon_ = kFarPts;
    horizon_valid_ = true;
    return;
  }
  if (!first_video_pts_ || !last_accepted_video_pts_) {
    horizon_valid_ = false;
    return;
  }
  const RtpTimeTicks in_flight = streaming::cast::DurationToRtpTicks(
      video_sender_->GetInFlightMediaDuration(last_accepted_rtp_), kVideoTimebase);
  const RtpTimeTicks limit = streaming::cast::DurationToRtpTicks(VideoInFlightLimit(), kVideoTimebase);
  // The start of the media in flight plus the allowed span. Last accepted tick 90,000, 18,000 in
  // flight and a limit of 36,000 give 108,000, so the horizon lies 1.2 s after the first picture.
  const RtpTimeTicks k = SaturatingAdd(SaturatingAdd(last_accepted_rtp_, -in_flight), limit);
  std::int64_t horizon = kFarPts;
  if (k <= 830'103'483'316'949'999) {
    // Whole seconds and the remainder are converted separately, which keeps the intermediate
    // product smaller than multiplying all of k by a million.
    const std::int64_t offset = (k / kVideoTimebase) * 1'000'000 + (k % kVideoTimebase) * 1'000'000 / kVideoTimebase;
    horizon = SaturatingAdd(*first_video_pts_, offset);
  }
  // The value is stored before the flag, so a caller thread that sees the flag become true does
  // not read an older horizon.
  admission_horizon_ = horizon;
  horizon_valid_ = true;
}

// ---- Audio ----

void NativeSender::SendAudioFrame(std::vector<std::uint8_t> bytes, std::int64_t pts_us) {
  if (!audio_sender_ || failed_.load() || bytes.empty()) return;
  if (last_audio_pts_ && pts_us <= *last_audio_pts_) return;
  if (!first_audio_pts_) first_audio_pts_ = pts_us;
  // Length of one encoded frame in microseconds: 20 ms for Opus, and 1024 samples at 48,000 Hz for
  // AAC.
  const std::int64_t duration = config_.audio_codec == AudioCodec::kOpus ? 20'000 : 21'333;
  if (last_audio_pts_ && pts_us - *last_audio_pts_ >= 200'001) {
    // A pause in the sound: nothing left to catch up.
    audio_skip_budget_us_ = 0;
    audio_extra_delay_us_.reset();
    restart_pending_ = false;
  }
  // Skips whole frames only; a remainder shorter than one frame stays in the budget for later.
  if (audio_skip_budget_us_ >= duration) {
    audio_skip_budget_us_ -= duration;
    ++counters_.audio_skipped_for_delay;
    // Skipped frames still advance the time stamp. Otherwise a long skip, such as 20 frames or
    // about 427 ms, would look like a pause at the next frame and reset the state.
    last_audio_pts_ = pts_us;
    return;
  }

  EncodedFrame frame;
  frame.frame_id = audio_sender_->GetNextFrameId();
  frame.referenced_frame_id = frame.frame_id;
  // Sound frames depend on no other frame, so a dropped one needs no recovery.
  frame.dependency = FrameMetadata::Dependency::kKeyFrame;
  frame.rtp_timestamp = RtpTicksSince(pts_us, *first_audio_pts_, kAudioTimebase);
  const std::int64_t host_now = SampleHostClock();
  const Clock::time_point now = clock_();
  if (!anchor_set_) applied_extra_delay_us_ = std::int64_t{extra_delay_target_ms_.load()} * 1000;
  // Remembers the extra delay the sound started with. SendFrame compares the video ramp against it
  // to decide on skips and restarts.
  if (!audio_extra_delay_us_) audio_extra_delay_us_ = applied_extra_delay_us_;
  // Reached only when the remaining budget is shorter than one frame, so the silence is over and
  // the sound takes up the delay now in force.
  if (restart_pending_) {
    restart_pending_ = false;
    audio_extra_delay_us_ = applied_extra_delay_us_;
  }
  if (!anchor_set_) SetMediaAnchor(pts_us, host_now, now, true);
  const Clock::time_point reference = ReferenceTime(pts_us, last_audio_reference_);
  frame.reference_time = reference;
  frame.capture_begin_time = reference;
  frame.capture_end_time = reference;
  // Sound follows the target that video has already had accepted, and repeats it with each frame
  // until one carrying it is accepted.
  if (audio_applied_playout_ms_ != target_playout_delay_ms_) {
    frame.new_playout_delay = std::chrono::milliseconds(target_playout_delay_ms_);
  }

  const Clock::duration in_flight = audio_sender_->GetInFlightMediaDuration(frame.rtp_timestamp);
  frame.data = bytes;
  // Over the limit, the frame is not even offered to the sender. A drop leaves last_audio_pts_
  // alone, so a long run of drops counts as a pause.
  if (in_flight > AudioInFlightLimit() || audio_sender_->EnqueueFrame(frame) != streaming::cast::Sender::OK) {
    audio_drops_.fetch_add(1);
    return;
  }
  ++counters_.audio_frames;
  if (!first_audio_enqueue_at_) first_audio_enqueue_at_ = now;
  last_audio_pts_ = pts_us;
  audio_ages_.Add(static_cast<double>(host_now - pts_us) / 1000.0);
  if (frame.new_playout_delay.count() > 0) audio_applied_playout_ms_ = target_playout_delay_ms_;
}

int NativeSender::FramesInFlight() const {
  return (video_sender_ ? video_sender_->GetInFlightFrameCount() : 0) +
         (audio_sender_ ? audio_sender_->GetInFlightFrameCount() : 0);
}

// ---- Frame sender observer ----

void NativeSender::OnFrameCanceled(streaming::cast::FrameId) {
  // Any video frame released by the sender ends the period in which WithFormatRule may turn a
  // failure into kind 6.
  acknowledged_ = true;
  if (video_sender_ && video_sender_->GetInFlightFrameCount() > 0) {
    // With frames still waiting the timer restarts, so it measures the time since the last
    // progress and not the age of the oldest frame.
    in_flight_since_ = clock_();
  } else {
    in_flight_since_.reset();
  }
  // The media in flight has shrunk, so caller threads may be allowed to encode further ahead.
  RefreshAdmissionHorizon();
}

void NativeSender::OnPictureLost() { RequestKey(clock_()); }

void NativeSender::OnPacketsRetransmitted(int count) {
  // A negative count would turn into a huge unsigned number, hence the test.
  if (count > 0) counters_.retransmitted_packets += static_cast<std::uint64_t>(count);
}

// ---- Watchdog ----

void NativeSender::Watchdog() {
  // Returning without posting the next round ends the watchdog for good; the same holds after each
  // failure reported below.
  if (failed_.load()) return;
  const Clock::time_point now = clock_();
  if (first_accepted_at_) {
    // Counting starts no earlier than the first accepted frame, so a quiet spell before any video
    // was sent is not held against the receiver.
    const Clock::time_point heard = std::max(last_received_udp, *first_accepted_at_);
    if (now - heard > kReceiverSilenceLimit) {
      ReportFailure(WithFormatRule(kRetryableFailure), "La TV ne répond plus au flux vidéo (RTCP)");
      return;
    }
  }
  // Catches a receiver that still sends packets but acknowledges no video for more than 2.5 s,
  // which the silence test above cannot notice.
  if (video_sender_ && video_sender_->GetInFlightFrameCount() > 0 && in_flight_since_ &&
      now - *in_flight_since_ > kStuckInFlightLimit) {
    ReportFailure(WithFormatRule(kRetryableFailure),
                  "La réception vidéo de la TV est bloquée malgré une connexion active");
    return;
  }
  task_runner_.PostTaskWithDelay([this] { Watchdog(); }, kWatchdogInterval);
}

}  // namespace pelo
