// The session's once-a-second telemetry record (callback kind 4) and the
// sound catch-up that the receiver's played-out events drive. Sender thread.
#include <algorithm>
#include <utility>

#include "sender/native/native_sender.h"
#include "sender/native/sender_impl.h"
#include "sender/native/streaming/sender_packet_router.h"
#include "sender/native/streaming/statistics_collector.h"
#include "sender/native/thread_values.h"

namespace pelo {

using streaming::Clock;
// Fills one record, hands it to the callback, then moves the rate bases on, clears the peaks and
// posts itself again. The early return posts nothing, so the chain of records ends there.
void NativeSender::ReportTelemetry() {
  // A failed session, or one without video, reports no more.
  if (failed_.load() || !video_sender_) return;
  // One clock reading serves the ages, the elapsed time and the next period's start, so successive
  // periods join without gap or overlap.
  const Clock::time_point now = clock_();
  TelemetryFigures record;

  record.accepted_frames = counters_.video_frames;
  record.accepted_key_frames = counters_.key_frames;
  record.encoding_admission = switches_.admission;
  record.encoding_admission_deferrals = admission_deferrals_.load();
  record.accepted_key_bytes = counters_.key_bytes;
  record.accepted_delta_bytes = counters_.delta_bytes;
  record.peak_key_frame_bytes = counters_.peak_key_frame_bytes;
  record.peak_delta_frame_bytes = counters_.peak_delta_frame_bytes;
  record.queue_drops = queue_drops_.load();
  record.congestion_drops = counters_.congestion_drops;
  record.dependency_drops = counters_.dependency_drops;
  record.payload_drops = counters_.payload_drops;
  record.keyframe_requests = counters_.keyframe_requests;
  record.retransmitted_packets = counters_.retransmitted_packets;
  record.udp_send_errors = udp_send_errors;
  // The count is clamped before the unsigned cast: a -1 would otherwise be reported as a number
  // near 2^64.
  record.in_flight_frames = static_cast<std::uint64_t>(std::max(0, video_sender_->GetInFlightFrameCount()));
  record.in_flight = video_sender_->GetInFlightMediaDuration(last_offered_rtp_);
  record.peak_in_flight = counters_.peak_in_flight;
  record.max_in_flight = VideoInFlightLimit();
  record.round_trip = video_sender_->GetCurrentRoundTripTime();
  record.target_playout_delay_ms = target_playout_delay_ms_;
  record.receiver_video_playout_delay_ms = ReceiverPlayoutDelayFor(video_sender_->config().sender_ssrc);
  record.negotiated_frame_rate = negotiated_frame_rate_.load();
  record.audio_sender = audio_sender_ != nullptr;
  if (audio_sender_) {
    record.receiver_audio_playout_delay_ms = ReceiverPlayoutDelayFor(audio_sender_->config().sender_ssrc);
    // More packets accepted than still in flight: the receiver has
    // acknowledged sound.
    if (counters_.audio_frames > static_cast<std::uint64_t>(std::max(0, audio_sender_->GetInFlightFrameCount()))) {
      // Stays set for later records, even if the count in flight equals the accepted count again.
      audio_acknowledged_ = true;
    }
    record.audio_acknowledged = audio_acknowledged_;
    // Measured only while no sound has been acknowledged and a first packet was enqueued;
    // otherwise the field keeps its default.
    if (!audio_acknowledged_ && first_audio_enqueue_at_) record.audio_unacknowledged = now - *first_audio_enqueue_at_;
    record.audio_in_flight_budget = AudioInFlightLimit();
  } else {
    record.audio_in_flight_budget = std::chrono::milliseconds(audio_in_flight_budget_ms_);
  }
  record.audio_frames = counters_.audio_frames;
  record.audio_drops = audio_drops_.load();

  // This copies the catch-up counters before ReportReceiverPlayout can start a catch-up, so one
  // begun in this pass is first counted in the next record.
  ReportReferenceTiming(record);
  ReportReceiverPlayout(record);

  record.peak_send_queue = peak_send_queue_;
  {
    // The inner block ends the lock before the callback runs, so the callback is not entered with
    // this mutex held.
    std::lock_guard lock(limits_mutex_);
    if (receiver_limits_known_) {
      record.receiver_limits = ReceiverLimitFigures{receiver_limits_.max_width,    receiver_limits_.max_height,
                                                    receiver_limits_.max_frame_rate, receiver_limits_.max_bit_rate,
                                                    receiver_limits_.display_width, receiver_limits_.display_height};
    }
  }
  record.peak_accepted_frame_gap = counters_.peak_accepted_gap;
  // A recovery still under way counts with its age so far.
  record.peak_recovery =
      recovery_start_ ? std::max(counters_.peak_recovery, now - *recovery_start_) : counters_.peak_recovery;
  record.estimated_bandwidth_bits_per_second = packet_router_ ? packet_router_->ComputeNetworkBandwidth() : 0;
  // The time really passed, not the nominal interval, as the task can run late. With the two bases
  // it gives rates: 1800 accepted frames over a base of 1740 are 60 frames in this period.
  record.elapsed = now - last_telemetry_at_;
  record.accepted_frames_base = rate_base_frames_;
  record.accepted_bytes_base = rate_base_bytes_;

  // A record that cannot be written is skipped; its second is over all the same.
  if (const std::optional<std::string> text = TelemetryRecordText(record)) Callback(kTelemetry, "", "", *text);

  // The bases move only after the record has taken their old values. The totals themselves keep
  // running.
  last_telemetry_at_ = now;
  rate_base_frames_ = counters_.video_frames;
  rate_base_bytes_ = counters_.key_bytes + counters_.delta_bytes;
  ResetPerSecondFigures();
  // The delay starts at the end of this run, so a period is the interval plus the work done here.
  // The task holds a bare this, so the session must outlive any run of it.
  task_runner_.PostTaskWithDelay([this] { ReportTelemetry(); }, kTelemetryInterval);
}

void NativeSender::ReportReferenceTiming(TelemetryFigures& record) {
  record.offered_playout_delay_ms = config_.playout_delay_ms;
  record.reference_lead_ms = switches_.reference_lead_ms;
  record.extra_delay = Clock::duration(applied_extra_delay_us_);
  record.extra_delay_target_ms = extra_delay_target_ms_.load();
  record.audio_skipped_for_delay = counters_.audio_skipped_for_delay;
  record.sound_catch_ups = counters_.sound_catch_ups;
  record.sound_restarts = counters_.sound_restarts;
  record.adaptive_playout_offered = format_.adaptive_playout;
  if (packet_router_) record.max_burst_bits_per_second = packet_router_->max_burst_bitrate();
  // A negative value means there is no encoder setting to report and leaves the field unset; 0
  // reports false and a positive value true.
  if (const std::int32_t low_latency = encoder_low_latency_.load(); low_latency >= 0) {
    record.encoder_low_latency = low_latency != 0;
  }
  if (anchor_set_) {
    record.anchor = TelemetryFigures::Anchor{reference_mode_, Clock::duration(counters_.media_anchor_age_us),
                                             counters_.media_anchor_audio != 0};
  }
  record.video_enqueue_age = video_ages_.Take();
  record.key_frame_enqueue_age = key_frame_ages_.Take();
  record.audio_enqueue_age = audio_ages_.Take();
  record.late_at_enqueue_frames = counters_.late_at_enqueue_frames;

  // Held to the end of the function, so that no writer taking the same mutex can slip a new time
  // in between the read and its reset to -1.
  std::lock_guard lock(capture_stats_mutex_);
  // The four times are reported once; the cap stays until changed.
  record.capture_delivery_p50_ms = std::exchange(capture_stats_.capture_delivery_p50_ms, -1);
  record.capture_delivery_p95_ms = std::exchange(capture_stats_.capture_delivery_p95_ms, -1);
  record.encoder_p50_ms = std::exchange(capture_stats_.encoder_p50_ms, -1);
  record.encoder_p95_ms = std::exchange(capture_stats_.encoder_p95_ms, -1);
  record.capture_frame_rate_cap = capture_stats_.frame_rate_cap;
}

// SoundCatchUp is called even without a statistics collector, with default figures, because its
// cooldown counts records and has to go down with each one.
void NativeSender::ReportReceiverPlayout(TelemetryFigures& record) {
  record.receiver_event_log_streams = event_log_mask_;
  ReceiverEventFigures events;
  if (statistics_) {
    events = SummariseReceiverEvents(statistics_->TakeRecentFrameEvents(), statistics_->TakeRecentPacketEvents());
    record.receiver_events = events;
  }
  SoundCatchUp(events);
}

// Works across records. After a catch-up in record n, the cooldown of 2 passes over n+1 and n+2,
// n+3 judges the effect, and n+4 is the earliest that can start another.
void NativeSender::SoundCatchUp(const ReceiverEventFigures& events) {
  if (catch_up_cooldown_ > 0) {
    --catch_up_cooldown_;
    return;
  }
  // Fewer than 5 events of either kind are too few to act on. A catch-up waiting for its judgement
  // keeps its reference and is judged by a later record.
  if (!audio_sender_ || !switches_.sound_catch_up || catch_up_off_ || events.audio_playout.count < 5 ||
      events.video_playout.count < 5) {
    return;
  }
  const double audio_low_ms = static_cast<double>(events.audio_playout.low_us) / 1000.0;
  const double video_low_ms = static_cast<double>(events.video_playout.low_us) / 1000.0;
  if (catch_up_reference_ms_ > 0) {
    // The last catch-up should have halved the sound's lead; when it did
    // not, skipping sound does not help this receiver.
    const double before = std::exchange(catch_up_reference_ms_, 0);
    // A catch-up started at 120 ms passes at 60 ms or less; at 61 ms it switches catch-ups off,
    // and nothing in this function switches them on again. The exchange above cleared the
    // reference, so each catch-up is judged once.
    if (!(audio_low_ms <= before / 2)) catch_up_off_ = true;
    return;
  }
  // Both conditions are needed: sound at 80 ms with video at 3 ms starts a catch-up, but with
  // video at 30 ms it does not, since the picture then has slack too.
  if (!(audio_low_ms > 20 && video_low_ms <= 5)) return;
  // Converts to microseconds and adds to whatever budget is left. A low of 80.5 ms adds 80,500;
  // one of 450 ms is capped and adds 300,000.
  audio_skip_budget_us_ += static_cast<std::int64_t>(std::min(300.0, audio_low_ms) * 1000);
  ++counters_.sound_catch_ups;
  // Also the mark that a judgement is due: it is above 20 here, while 0 means that none is
  // waiting.
  catch_up_reference_ms_ = audio_low_ms;
  catch_up_cooldown_ = 2;
}

// Clears only what describes a single period. The running totals must stay, because
// ReportTelemetry reports them against their bases. Call it only once the record has copied these
// figures, or the peaks are lost.
void NativeSender::ResetPerSecondFigures() {
  counters_.peak_key_frame_bytes = 0;
  counters_.peak_delta_frame_bytes = 0;
  counters_.peak_accepted_gap = Clock::duration(0);
  counters_.peak_recovery = Clock::duration(0);
  counters_.peak_in_flight = Clock::duration(0);
  counters_.late_at_enqueue_frames = 0;
  peak_send_queue_ = Clock::duration(0);
}

}  // namespace pelo
