/*
 * Turns the figures gathered for one telemetry record into JSON text. AgeSamples filters ages as
 * they come in and reduces each window to two percentiles and a maximum, while
 * SummariseReceiverEvents() reduces collector events to counts and playout delays. Their results
 * travel in TelemetryFigures to TelemetryRecordText(), which writes every member through a small
 * helper for its kind of value. Durations arrive in microseconds and leave as fractional
 * milliseconds, and flags are written as 0 or 1.
 */
#include "sender/native/telemetry_record.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace pelo {

namespace {

// Clamping comes before the cast, so a large value saturates instead of wrapping: 3,000,000,000 is
// written as 2147483647.
Json::Value Integer(std::int64_t value) {
  return Json::Int(static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
}

// Counts keep their full 64 bits; the 32-bit clamp applies only to values that go through
// Integer().
Json::Value Count(std::uint64_t value) { return Json::UInt64(value); }

// JSON has no notation for infinity or not-a-number, hence the null.
Json::Value Real(double value) { return std::isfinite(value) ? Json::Value(value) : Json::Value(); }

Json::Value Milliseconds(TelemetryFigures::Duration duration) {
  // Divides as a double to keep the fraction: 1500 µs gives 1.5 ms.
  return Real(static_cast<double>(duration.count()) / 1000.0);
}

Json::Value Flag(bool value) { return Integer(value ? 1 : 0); }

double Seconds(TelemetryFigures::Duration duration) { return static_cast<double>(duration.count()) / 1e6; }

void AddPlayout(Json::Value& record, const char* prefix, const PlayoutFigures& playout) {
  // Without reports the members are left out, which also keeps the mean below from dividing by
  // zero. Three reports with a sum of 90,000 µs give a mean of 30 ms.
  if (playout.count == 0) return;
  const std::string name(prefix);
  record[name + "PlayoutReports"] = Count(playout.count);
  record[name + "PlayoutMilliseconds"] =
      Real(static_cast<double>(playout.sum_us) / static_cast<double>(playout.count) / 1000.0);
  record[name + "PlayoutLowMilliseconds"] = Real(static_cast<double>(playout.low_us) / 1000.0);
  record[name + "PlayoutHighMilliseconds"] = Real(static_cast<double>(playout.high_us) / 1000.0);
}

// The sample at index min(n − 1, ⌈(n − 1) × p⌉) in ascending order.
double Percentile(double* samples, std::size_t count, double p) {
  // Needs at least one sample, since count - 1 would wrap at zero. With 10 samples, p = 0.50 gives
  // ⌈4.5⌉ = index 5 and p = 0.95 gives ⌈8.55⌉ = index 9, the largest.
  const auto index = std::min<std::size_t>(
      count - 1, static_cast<std::size_t>(std::ceil(static_cast<double>(count - 1) * p)));
  // Only the element at index has to land in its sorted place, so a full sort is not needed. The
  // array is left reordered, which does not affect a later call for another percentile.
  std::nth_element(samples, samples + index, samples + count);
  return samples[index];
}

}  // namespace

void AgeSamples::Add(double age_ms) {
  if (std::isnan(age_ms) || age_ms > kCeiling || age_ms < floor_) return;
  // The first age of a window replaces the maximum outright. Comparing it with the 0 left by
  // Take() would hide a window of negative ages, which a negative floor lets in.
  max_ = added_count_ == 0 ? age_ms : std::max(max_, age_ms);
  ++added_count_;
  // Once the array is full, further ages still raise the maximum and the count but are not stored.
  // With 200 ages in a window, the percentiles describe the first 128 and the maximum covers all
  // 200.
  if (stored_count_ < kStored) stored_[stored_count_++] = age_ms;
}

std::optional<AgeWindowFigures> AgeSamples::Take() {
  if (added_count_ == 0) return std::nullopt;
  AgeWindowFigures figures;
  figures.max_ms = max_;
  // A non-zero added_count_ means at least one age was stored, which Percentile() needs. It
  // reorders stored_, but the window is dropped right after.
  figures.p50_ms = Percentile(stored_.data(), stored_count_, 0.50);
  figures.p95_ms = Percentile(stored_.data(), stored_count_, 0.95);
  stored_count_ = 0;
  added_count_ = 0;
  max_ = 0;
  return figures;
}

ReceiverEventFigures SummariseReceiverEvents(const std::vector<streaming::cast::FrameEvent>& frame_events,
                                             const std::vector<streaming::cast::PacketEvent>& packet_events) {
  using streaming::cast::StatisticsEventType;
  ReceiverEventFigures figures;
  for (const auto& event : frame_events) {
    if (!event.received) continue;
    ++figures.frame_events;
    switch (event.type) {
      case StatisticsEventType::kFrameAckSent: ++figures.ack_sent; break;
      case StatisticsEventType::kFrameDecoded: ++figures.decoded; break;
      case StatisticsEventType::kFramePlayedOut: {
        ++figures.played_out;
        // An event of neither media type still counts as played out but adds no delay figures.
        PlayoutFigures* playout = event.media_type == streaming::cast::StreamType::kAudio ? &figures.audio_playout
                                  : event.media_type == streaming::cast::StreamType::kVideo ? &figures.video_playout
                                                                                             : nullptr;
        if (!playout) break;
        const std::int64_t delay = event.delay_delta.count();
        // The first delay sets both bounds; the initial zero would otherwise remain the low of
        // positive delays. Delays of 40,000 and 25,000 µs leave low 25,000, high 40,000, sum
        // 65,000 and count 2.
        playout->low_us = playout->count == 0 ? delay : std::min(playout->low_us, delay);
        playout->high_us = playout->count == 0 ? delay : std::max(playout->high_us, delay);
        playout->sum_us += delay;
        ++playout->count;
        break;
      }
      default: break;
    }
  }
  for (const auto& event : packet_events) {
    if (event.received && event.type == StatisticsEventType::kPacketReceived) ++figures.packets_received;
  }
  return figures;
}

std::optional<std::string> TelemetryRecordText(const TelemetryFigures& f) {
  // Building the values or the text can throw, for example when memory runs out. The caller then
  // gets an empty optional instead of an exception.
  try {
    // A JsonCpp object keeps its members sorted by key, so the order of the assignments below does
    // not affect the text.
    Json::Value r(Json::objectValue);
    r["acceptedFrames"] = Count(f.accepted_frames);
    r["acceptedKeyFrames"] = Count(f.accepted_key_frames);
    r["encodingAdmissionEnabled"] = Flag(f.encoding_admission);
    r["encodingAdmissionDeferrals"] = Count(f.encoding_admission_deferrals);
    r["acceptedKeyBytes"] = Count(f.accepted_key_bytes);
    r["acceptedDeltaBytes"] = Count(f.accepted_delta_bytes);
    r["peakAcceptedKeyFrameBytes"] = Count(f.peak_key_frame_bytes);
    r["peakAcceptedDeltaFrameBytes"] = Count(f.peak_delta_frame_bytes);
    r["queueDrops"] = Count(f.queue_drops);
    r["congestionDrops"] = Count(f.congestion_drops);
    r["dependencyDrops"] = Count(f.dependency_drops);
    r["payloadDrops"] = Count(f.payload_drops);
    r["keyframeRequests"] = Count(f.keyframe_requests);
    r["retransmittedPackets"] = Count(f.retransmitted_packets);
    r["udpSendErrors"] = Count(f.udp_send_errors);
    r["inFlightFrames"] = Count(f.in_flight_frames);
    r["inFlightMilliseconds"] = Milliseconds(f.in_flight);
    r["peakInFlightMilliseconds"] = Milliseconds(f.peak_in_flight);
    r["maxInFlightMilliseconds"] = Milliseconds(f.max_in_flight);
    r["roundTripMilliseconds"] = Milliseconds(f.round_trip);
    r["targetPlayoutDelayMilliseconds"] = Integer(f.target_playout_delay_ms);
    if (f.receiver_video_playout_delay_ms) {
      r["receiverVideoPlayoutDelayMilliseconds"] = Integer(*f.receiver_video_playout_delay_ms);
    }
    // A known audio delay is still left out while there is no audio sender.
    if (f.audio_sender && f.receiver_audio_playout_delay_ms) {
      r["receiverAudioPlayoutDelayMilliseconds"] = Integer(*f.receiver_audio_playout_delay_ms);
    }
    r["negotiatedFrameRate"] = Integer(f.negotiated_frame_rate);
    r["audioActive"] = Flag(f.audio_sender);
    if (f.audio_sender) {
      r["audioAcknowledged"] = Flag(f.audio_acknowledged);
      // Once audio is acknowledged the waiting time is left out, even if the figure is still set.
      if (!f.audio_acknowledged && f.audio_unacknowledged) {
        r["audioUnacknowledgedMilliseconds"] = Milliseconds(*f.audio_unacknowledged);
      }
    }
    r["audioFrames"] = Count(f.audio_frames);
    r["audioDrops"] = Count(f.audio_drops);
    // Toward zero, as the budget is a whole number of milliseconds.
    r["audioInFlightBudgetMilliseconds"] = Integer(f.audio_in_flight_budget.count() / 1000);

    r["offeredPlayoutDelayMilliseconds"] = Integer(f.offered_playout_delay_ms);
    r["referenceLeadMilliseconds"] = Integer(f.reference_lead_ms);
    r["extraDelayMilliseconds"] = Milliseconds(f.extra_delay);
    r["extraDelayTargetMilliseconds"] = Integer(f.extra_delay_target_ms);
    r["audioSkippedForDelay"] = Count(f.audio_skipped_for_delay);
    r["soundCatchUps"] = Count(f.sound_catch_ups);
    r["soundRestarts"] = Count(f.sound_restarts);
    r["adaptivePlayoutOffered"] = Flag(f.adaptive_playout_offered);
    if (f.max_burst_bits_per_second) r["maxBurstBitsPerSecond"] = Integer(*f.max_burst_bits_per_second);
    if (f.encoder_low_latency) r["encoderLowLatency"] = Flag(*f.encoder_low_latency);
    if (f.anchor) {
      r["referenceMode"] = Flag(f.anchor->reference_mode);
      r["mediaAnchorAgeMilliseconds"] = Milliseconds(f.anchor->age);
      r["mediaAnchorAudio"] = Flag(f.anchor->audio);
    }
    if (f.video_enqueue_age) {
      r["videoEnqueueAgeP50Milliseconds"] = Real(f.video_enqueue_age->p50_ms);
      r["videoEnqueueAgeP95Milliseconds"] = Real(f.video_enqueue_age->p95_ms);
      r["videoEnqueueAgeMaxMilliseconds"] = Real(f.video_enqueue_age->max_ms);
    }
    if (f.key_frame_enqueue_age) r["keyFrameEnqueueAgeMaxMilliseconds"] = Real(f.key_frame_enqueue_age->max_ms);
    if (f.audio_enqueue_age) {
      r["audioEnqueueAgeP50Milliseconds"] = Real(f.audio_enqueue_age->p50_ms);
      r["audioEnqueueAgeMaxMilliseconds"] = Real(f.audio_enqueue_age->max_ms);
    }
    r["lateAtEnqueueFrames"] = Count(f.late_at_enqueue_frames);
    // Zero is a valid measurement and is written; only negative values are left out.
    if (f.capture_delivery_p50_ms >= 0) r["captureDeliveryP50Milliseconds"] = Real(f.capture_delivery_p50_ms);
    if (f.capture_delivery_p95_ms >= 0) r["captureDeliveryP95Milliseconds"] = Real(f.capture_delivery_p95_ms);
    if (f.encoder_p50_ms >= 0) r["encoderP50Milliseconds"] = Real(f.encoder_p50_ms);
    if (f.encoder_p95_ms >= 0) r["encoderP95Milliseconds"] = Real(f.encoder_p95_ms);
    // Here zero leaves the member out too, unlike the capture figures above.
    if (f.capture_frame_rate_cap > 0) r["captureFrameRateCap"] = Integer(f.capture_frame_rate_cap);

    r["receiverEventLogStreams"] = Integer(f.receiver_event_log_streams);
    if (f.receiver_events) {
      const ReceiverEventFigures& events = *f.receiver_events;
      r["receiverFrameEvents"] = Count(events.frame_events);
      r["receiverFrameAckSentEvents"] = Count(events.ack_sent);
      r["receiverFrameDecodedEvents"] = Count(events.decoded);
      r["receiverFramePlayedOutEvents"] = Count(events.played_out);
      r["receiverPacketReceivedEvents"] = Count(events.packets_received);
      AddPlayout(r, "audio", events.audio_playout);
      AddPlayout(r, "video", events.video_playout);
    }

    // The member carries the peak, though its name does not say so.
    r["sendQueueMilliseconds"] = Milliseconds(f.peak_send_queue);
    if (f.receiver_limits) {
      const ReceiverLimitFigures& limits = *f.receiver_limits;
      r["receiverMaxWidth"] = Integer(limits.max_width);
      r["receiverMaxHeight"] = Integer(limits.max_height);
      r["receiverMaxFrameRate"] = Real(limits.max_frame_rate);
      r["receiverMaxBitRate"] = Integer(limits.max_bit_rate);
      r["receiverDisplayWidth"] = Integer(limits.display_width);
      r["receiverDisplayHeight"] = Integer(limits.display_height);
    }
    r["peakAcceptedFrameGapMilliseconds"] = Milliseconds(f.peak_accepted_frame_gap);
    r["peakRecoveryMilliseconds"] = Milliseconds(f.peak_recovery);
    r["estimatedBandwidthBitsPerSecond"] = Integer(f.estimated_bandwidth_bits_per_second);
    // A zero time base gives no rate: null rather than a made-up figure.
    const double seconds = Seconds(f.elapsed);
    // Subtracting the smaller of the two keeps the unsigned difference from wrapping when the base
    // exceeds the count. 130 frames with a base of 100 give 30; with a base of 140 they give 0.
    const std::uint64_t frames = f.accepted_frames - std::min(f.accepted_frames, f.accepted_frames_base);
    const std::uint64_t bytes_now = f.accepted_key_bytes + f.accepted_delta_bytes;
    // Key and delta bytes are added first, so the base must be the sum of both as well.
    const std::uint64_t bytes = bytes_now - std::min(bytes_now, f.accepted_bytes_base);
    r["acceptedFramesPerSecond"] = seconds > 0 ? Real(static_cast<double>(frames) / seconds) : Json::Value();
    // Bytes become bits here: 250,000 bytes over 2 seconds give 1,000,000 bits per second.
    r["acceptedBitsPerSecond"] = seconds > 0 ? Real(static_cast<double>(bytes) * 8.0 / seconds) : Json::Value();

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, r);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace pelo
