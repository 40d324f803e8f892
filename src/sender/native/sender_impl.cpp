/*
 * Carries each frame from encoder output to its acknowledgement. EnqueueFrame encrypts a frame
 * into its ring slot, marks all its packets as due and asks the router for a send turn; the router
 * then pulls packets and sender reports one at a time. Incoming RTCP enters through
 * OnReceivedRtcpPacket, whose parser calls the handlers further down: they free slots, mark lost
 * packets as due again and refine the round-trip estimate. That estimate in turn decides how much
 * media may be in flight, when a kick-start is due and which NACKs count. Cancelled frame ids are
 * collected first and reported to the observer afterwards.
 */
#include "sender/native/sender_impl.h"

#include <algorithm>
#include <utility>

#include "sender/native/streaming/logging.h"
#include "sender/native/thread_values.h"

namespace pelo::streaming::cast {
namespace {

// Both fit the log's one-line form: "66000µs", "200ms".
struct Micros {
  Clock::duration value;
};
std::ostream& operator<<(std::ostream& out, Micros d) { return out << d.value.count() << "µs"; }
struct Millis {
  std::chrono::milliseconds value;
};
std::ostream& operator<<(std::ostream& out, Millis d) { return out << d.value.count() << "ms"; }

// Adds without wrapping. A sum can only overflow in the direction of b's sign, so that sign picks
// the limit to stop at.
RtpTimeTicks SaturatedAdd(RtpTimeTicks a, std::int64_t b) {
  RtpTimeTicks sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<RtpTimeTicks>::max() : std::numeric_limits<RtpTimeTicks>::min();
  }
  return sum;
}

// Here the limit is opposite to b's sign: taking away a negative number can only overflow upwards,
// so b < 0 gives the maximum.
RtpTimeTicks SaturatedSub(RtpTimeTicks a, RtpTimeTicks b) {
  RtpTimeTicks difference;
  if (__builtin_sub_overflow(a, b, &difference)) {
    return b < 0 ? std::numeric_limits<RtpTimeTicks>::max() : std::numeric_limits<RtpTimeTicks>::min();
  }
  return difference;
}

}  // namespace

// ---------------------------------------------------------------------------
// Packet flags

void SenderImpl::PacketFlags::ResizeAllSet(int count) {
  count_ = count;
  // Rounds up to whole words: 130 packets need (130 + 63) / 64 = 3 words.
  const std::size_t words = (static_cast<std::size_t>(count) + 63) / 64;
  words_.assign(words, ~std::uint64_t{0});
  // Bits past the last packet must be zero, or FirstSet would name a packet the frame does not
  // have. For 130 packets the last word keeps 130 % 64 = 2 bits, the value 3. A multiple of 64
  // fills its last word, so nothing is trimmed.
  if (count % 64) words_.back() = (std::uint64_t{1} << (count % 64)) - 1;
}

int SenderImpl::PacketFlags::FirstSet() const {
  for (std::size_t w = 0; w < words_.size(); ++w) {
    // The lowest set bit wins, so packets go out in ascending order. With the first word 0 and the
    // second 8, the result is 64 + 3 = 67.
    if (words_[w]) return static_cast<int>(w * 64 + std::countr_zero(words_[w]));
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Construction

SenderImpl::SenderImpl(Environment& environment, SenderPacketRouter& packet_router,
                       SessionConfig config, RtpPayloadType rtp_payload_type)
    : config_(config),
      environment_(environment),
      now_(environment.now_function()),
      packet_router_(packet_router),
      rtcp_session_(config.sender_ssrc, config.receiver_ssrc, environment.now()),
      rtcp_parser_(rtcp_session_, *this),
      sender_report_builder_(rtcp_session_),
      rtp_packetizer_(rtp_payload_type, config.sender_ssrc, packet_router.max_packet_size()),
      crypto_(config.aes_secret_key, config.aes_iv_mask),
      statistics_dispatcher_(environment),
      slots_(kSlotCount),
      target_playout_delay_(config.target_playout_delay) {
  PELO_CHECK_NE(config_.sender_ssrc, config_.receiver_ssrc);
  PELO_CHECK_GT(config_.rtp_timebase, 0);
  PELO_CHECK_GT(config_.target_playout_delay.count(), 0);
  // A slot is free when its id is kNullFrameId. Without this, a lookup could take a slot that was
  // never filled for a frame in flight.
  for (PendingFrameSlot& slot : slots_) slot.frame.frame_id = kNullFrameId;
  // Marks that no frame has been enqueued yet; GetRtcpPacketForImmediateSend builds no report
  // while this stands.
  pending_sender_report_.reference_time = SenderPacketRouter::kNever;
  // Registers last, when the slots and the pending report are ready for the router's calls.
  packet_router_.OnSenderCreated(config_.receiver_ssrc, this);
}

SenderImpl::~SenderImpl() { packet_router_.OnSenderDestroyed(config_.receiver_ssrc, this); }

// ---------------------------------------------------------------------------
// Frames in flight

Clock::duration SenderImpl::GetInFlightMediaDuration(RtpTimeTicks next_frame_rtp_timestamp) const {
  if (num_frames_in_flight_ == 0) return Clock::duration(0);
  // Normally the frame right after the checkpoint; a receiver that has
  // acknowledged that one individually leaves the measure to the next.
  for (FrameId id = checkpoint_frame_id_ + 1; id <= last_enqueued_frame_id_; ++id) {
    const PendingFrameSlot& slot = SlotFor(id);
    if (slot.is_active_for_frame(id)) {
      // Measures from the oldest frame still held to the frame about to come. At a timebase of
      // 90000, timestamps 9000 and 18000 give 100 ms. The saturated difference keeps extreme
      // timestamps from wrapping into a small or negative span.
      return RtpTicksToDuration(SaturatedSub(next_frame_rtp_timestamp, slot.frame.rtp_timestamp),
                                config_.rtp_timebase);
    }
  }
  return Clock::duration(0);
}

Clock::duration SenderImpl::GetMaxInFlightMediaDuration() const {
  // A configured limit replaces the whole calculation below, the floor included.
  if (config_.max_in_flight_duration) {
    return std::chrono::duration_cast<Clock::duration>(*config_.max_in_flight_duration);
  }
  constexpr Clock::duration kFloor = std::chrono::microseconds(66'000);
  // Also covers an estimate of zero, meaning no round trip has been measured yet. From 33 ms up,
  // twice the round trip is at least 66 ms, so the computed limit does not fall below the floor
  // either.
  if (round_trip_estimate_ < std::chrono::microseconds(33'000)) return kFloor;
  const Clock::duration third =
      std::max(std::chrono::duration_cast<Clock::duration>(target_playout_delay_) / 3, kFloor);
  // With a 400 ms target, a 50 ms round trip gives min(133.3, 100) = 100 ms, and a 100 ms round
  // trip gives min(133.3, 200) = 133.3 ms.
  return std::min(third, 2 * round_trip_estimate_);
}

// Both ids start at -1, so this is true until the first key frame is enqueued. After a reported
// loss it stays true until a key frame with a higher id than the recorded one goes in.
bool SenderImpl::NeedsKeyFrame() const {
  return last_enqueued_keyframe_ <= picture_lost_at_frame_id_;
}

Sender::EnqueueFrameResult SenderImpl::EnqueueFrame(const EncodedFrame& frame) {
  // What the caller hands in must never end the process: frames that break
  // the sequence are refused like a payload that cannot be carried.
  if (frame.frame_id != GetNextFrameId() || frame.referenced_frame_id < 0 ||
      frame.data.empty()) {
    PELO_LOG_WARN << "Refusing frame_id=" << frame.frame_id << ": expected frame_id="
                  << GetNextFrameId() << ", referenced_frame_id=" << frame.referenced_frame_id
                  << ", payload of " << frame.data.size() << " bytes";
    return PAYLOAD_TOO_LARGE;
  }
  if (frame.frame_id > 0 && frame.rtp_timestamp <= pending_sender_report_.rtp_timestamp) {
    // Two time stamps that round to one RTP timestamp: the later frame goes.
    PELO_LOG_WARN << "Dropping frame_id=" << frame.frame_id << ": RTP timestamp "
                  << frame.rtp_timestamp << " does not follow " << pending_sender_report_.rtp_timestamp;
    return PAYLOAD_TOO_LARGE;
  }

  // Keeps two unacknowledged frames from sharing a slot. With 120 slots and the checkpoint at -1,
  // frame 119 still fits (119 + 1 = 120), while frame 120 would land on frame 0's slot and is
  // turned away.
  if (frame.frame_id - checkpoint_frame_id_ > kMaxUnackedFrames) return REACHED_ID_SPAN_LIMIT;

  const Clock::duration in_flight = GetInFlightMediaDuration(frame.rtp_timestamp);
  const Clock::duration max_in_flight = GetMaxInFlightMediaDuration();
  // The refusals up to here change no state, so the caller can offer another frame under the same
  // id. A span exactly equal to the limit is still accepted.
  if (in_flight > max_in_flight) {
    PELO_LOG_WARN << "MAX_DURATION_IN_FLIGHT check failed: frame_id=" << frame.frame_id
                  << ", in_flight_duration=" << Micros{in_flight}
                  << ", max_duration=" << Micros{max_in_flight}
                  << ", target_playout_delay=" << Millis{target_playout_delay_}
                  << ", round_trip_time=" << Micros{round_trip_estimate_}
                  << ", SSRC=" << config_.sender_ssrc;
    return MAX_DURATION_IN_FLIGHT;
  }

  PendingFrameSlot& slot = SlotFor(frame.frame_id);
  PELO_CHECK(!slot.is_active_for_frame(frame.frame_id));
  // Must come before Encrypt, which fills the slot's frame: swapping the buffer afterwards would
  // discard the encrypted payload.
  TakeSparePayload(slot);
  if (!crypto_.Encrypt(frame, &slot.frame)) {
    // Frees the slot again after a failure. The in-flight count and the last enqueued id are not
    // yet updated, so GetNextFrameId still returns this id.
    slot.frame.frame_id = kNullFrameId;
    return PAYLOAD_TOO_LARGE;
  }
  const int num_packets = rtp_packetizer_.ComputeNumberOfPackets(slot.frame);
  if (num_packets <= 0) {
    slot.frame.frame_id = kNullFrameId;
    return PAYLOAD_TOO_LARGE;
  }
  // Every packet starts as due, and kNever in the matching time entry records that it has not been
  // sent.
  slot.packets_to_send.ResizeAllSet(num_packets);
  slot.packet_sent_at.assign(num_packets, SenderPacketRouter::kNever);

  ++num_frames_in_flight_;
  last_enqueued_frame_id_ = frame.frame_id;
  if (frame.is_key_frame()) {
    last_enqueued_keyframe_ = frame.frame_id;
    keyframe_enqueued_at_ = now_();
  }
  // Zero or less means no change. The in-flight check above has already used the old delay, so a
  // new one affects the limit from the next frame on. The frame id is kept so that
  // OnReceiverCheckpoint does not complain before the receiver has reached the change.
  if (frame.new_playout_delay.count() > 0) {
    target_playout_delay_ = frame.new_playout_delay;
    delay_change_frame_id_ = frame.frame_id;
  }
  // The lip-sync reference never moves backwards, whatever the frames say.
  if (frame.frame_id == 0) {
    // Frame 0 overwrites the kNever placeholder outright; only later frames are compared with the
    // previous reference time.
    pending_sender_report_.reference_time = frame.reference_time;
  } else {
    pending_sender_report_.reference_time =
        std::max(pending_sender_report_.reference_time, frame.reference_time);
  }
  // Doubles as the timestamp the next frame has to exceed.
  pending_sender_report_.rtp_timestamp = frame.rtp_timestamp;

  // Until a round trip is known, a sender report goes out ahead of the media.
  if (round_trip_estimate_ == Clock::duration(0)) {
    packet_router_.RequestRtcpSend(config_.receiver_ssrc);
  }
  packet_router_.RequestRtpSend(config_.receiver_ssrc);
  statistics_dispatcher_.DispatchEnqueueEvents(config_.stream_type, frame);
  return OK;
}

void SenderImpl::CancelPendingFrame(FrameId frame_id, bool was_acked) {
  PendingFrameSlot& slot = SlotFor(frame_id);
  // An individually acknowledged frame is met again when the checkpoint passes it. Returning here
  // keeps it from being counted, credited or reported twice.
  if (!slot.is_active_for_frame(frame_id)) return;
  // Only acknowledged bytes count towards the bandwidth estimate. This has to run while the slot
  // still holds its payload, which is moved away below.
  if (was_acked) {
    packet_router_.bandwidth_estimator().OnPayloadReceived(
        static_cast<int>(std::min<std::size_t>(slot.frame.data.size(), INT32_MAX)),
        rtcp_packet_arrival_time_, round_trip_estimate_);
  }
  slot.frame.frame_id = kNullFrameId;
  --num_frames_in_flight_;
  // At the cap the oldest spare, at the front, is dropped to make room for the one just freed.
  if (spare_payloads_.size() == kMaxSparePayloads) spare_payloads_.erase(spare_payloads_.begin());
  spare_payloads_.push_back(std::exchange(slot.frame.data, {}));
  if (observer_) canceled_frame_ids_.push_back(frame_id);
}

void SenderImpl::TakeSparePayload(PendingFrameSlot& slot) {
  if (spare_payloads_.empty()) return;
  slot.frame.data = std::move(spare_payloads_.back());
  spare_payloads_.pop_back();
}

void SenderImpl::DispatchCancellations() {
  // Swapped out first, so an observer that cancels more frames from inside
  // the call cannot disturb this loop.
  std::swap(canceled_frame_ids_, delivering_frame_ids_);
  if (observer_) {
    for (FrameId id : delivering_frame_ids_) observer_->OnFrameCanceled(id);
  }
  delivering_frame_ids_.clear();
}

// Gives up on all frames in flight by moving the checkpoint up to the newest frame. Frame ids are
// not reused: the next frame continues the sequence. Passing false keeps the discarded bytes out
// of the bandwidth estimate.
void SenderImpl::CancelInFlightData() {
  while (checkpoint_frame_id_ < last_enqueued_frame_id_) {
    ++checkpoint_frame_id_;
    CancelPendingFrame(checkpoint_frame_id_, false);
  }
  DispatchCancellations();
}

void SenderImpl::ReportFrameDropEvent(FrameId frame_id, RtpTimeTicks rtp_timestamp,
                                      Clock::time_point when) {
  statistics_dispatcher_.DispatchFrameDropEvent(config_.stream_type, frame_id, rtp_timestamp, when);
}

// ---------------------------------------------------------------------------
// Packet output

SenderImpl::ChosenPacket SenderImpl::ChooseNextRtpPacketNeedingSend() {
  for (FrameId id = checkpoint_frame_id_ + 1; id <= last_enqueued_frame_id_; ++id) {
    PendingFrameSlot& slot = SlotFor(id);
    if (!slot.is_active_for_frame(id)) continue;
    const int packet_id = slot.packets_to_send.FirstSet();
    if (packet_id >= 0) return ChosenPacket{&slot, packet_id};
  }
  return {};
}

SenderImpl::ChosenKickstart SenderImpl::ChooseKickstartPacket() {
  ChosenKickstart chosen;
  // The receiver may not know of the newest frames if every packet of them
  // was lost; resending the newest frame's last packet tells it.
  if (highest_known_frame_id_ >= last_enqueued_frame_id_) return chosen;
  PendingFrameSlot& slot = SlotFor(last_enqueued_frame_id_);
  if (!slot.is_active_for_frame(last_enqueued_frame_id_)) return chosen;  // cancelled
  const int packet_id = slot.packets_to_send.size() - 1;
  const Clock::time_point sent_at = slot.packet_sent_at[packet_id];
  // The last packet has not gone out even once, so its ordinary first send is still to come and
  // there is nothing to repeat.
  if (sent_at == SenderPacketRouter::kNever) return chosen;
  // A 400 ms target gives 20 ms; with a 15 ms round trip, 2 * 15 = 30 ms wins, which leaves the
  // receiver time to answer before the packet is repeated.
  const Clock::duration interval =
      std::max(std::chrono::duration_cast<Clock::duration>(target_playout_delay_) / 20,
               2 * round_trip_estimate_);
  chosen.slot = &slot;
  chosen.packet_id = packet_id;
  chosen.when = sent_at + interval;
  return chosen;
}

// Returns the next packet written into `buffer`, or an empty one when nothing is due at
// `send_time`. Kick-starts are considered only when no marked packet is waiting.
ByteBuffer SenderImpl::GetRtpPacketForImmediateSend(Clock::time_point send_time, ByteBuffer buffer) {
  ChosenPacket chosen = ChooseNextRtpPacketNeedingSend();
  if (!chosen) {
    const ChosenKickstart kick = ChooseKickstartPacket();
    if (!kick || kick.when > send_time) return {};
    chosen = kick;
  }
  const ByteBuffer packet = rtp_packetizer_.GeneratePacket(
      chosen.slot->frame, static_cast<FramePacketId>(chosen.packet_id), buffer);
  // Nothing has been recorded yet, so a packet that could not be built stays marked as due.
  if (packet.empty()) return {};
  chosen.slot->packets_to_send.clear(chosen.packet_id);
  // Overwrites any earlier send time: the NACK check and the kick-start interval both count from
  // the latest send.
  chosen.slot->packet_sent_at[chosen.packet_id] = send_time;
  ++pending_sender_report_.send_packet_count;
  pending_sender_report_.send_octet_count +=
      static_cast<std::uint32_t>(packet.size() - kRtpPacketMinimumSize);
  return packet;
}

// Tells the router when to ask again: the minimum time means at once, a later time is the next
// kick-start, and kNever, the default of ChosenKickstart, means there is nothing to wait for.
Clock::time_point SenderImpl::GetRtpResumeTime() {
  if (ChooseNextRtpPacketNeedingSend()) return Clock::time_point::min();
  return ChooseKickstartPacket().when;
}

ByteBuffer SenderImpl::GetRtcpPacketForImmediateSend(Clock::time_point send_time, ByteBuffer buffer) {
  if (pending_sender_report_.reference_time == SenderPacketRouter::kNever) return {};
  // Works on a copy, because the pending report must keep the last frame's own time and timestamp
  // for later reports and for EnqueueFrame's order check.
  RtcpSenderReport report = pending_sender_report_;
  report.reference_time = send_time;
  const double seconds =
      std::chrono::duration<double>(send_time - pending_sender_report_.reference_time).count();
  // Projects the last frame's timestamp to the moment of sending, so both fields describe the same
  // instant. With timestamp 90000, timebase 90000 and a report sent 0.5 s after the reference
  // time, the result is 135000.
  report.rtp_timestamp =
      SaturatedAdd(report.rtp_timestamp, RoundSaturated(seconds * config_.rtp_timebase));
  return sender_report_builder_.BuildPacket(report, buffer).first;
}

// ---------------------------------------------------------------------------
// Receiver feedback

void SenderImpl::OnReceivedRtcpPacket(Clock::time_point arrival_time, ByteView packet) {
  // Stored before parsing, because the handlers measure round trips and judge NACKs against it.
  rtcp_packet_arrival_time_ = arrival_time;
  if (rtcp_parser_.Parse(packet, last_enqueued_frame_id_)) {
    packet_router_.bandwidth_estimator().OnRtcpReceived(arrival_time, round_trip_estimate_);
  }
}

void SenderImpl::OnReceiverReferenceTimeAdvanced(Clock::time_point) {}

void SenderImpl::OnReceiverReport(const RtcpReportBlock& receiver_report) {
  // Zero means that the receiver has not yet had a sender report to refer to.
  if (receiver_report.last_status_report_id == 0) return;
  // A report naming none of our recent sender reports says nothing of the
  // round trip.
  const auto sent_at = sender_report_builder_.GetRecentReportTime(
      receiver_report.last_status_report_id, rtcp_packet_arrival_time_);
  if (!sent_at) return;
  const Clock::duration total = rtcp_packet_arrival_time_ - *sent_at;
  // The receiver's holding time comes in units of 1/65536 s, and 1000000 / 65536 equals 15625 /
  // 1024. A value of 32768 becomes 500000 µs; with a total of 520000 µs, 20000 µs remain for the
  // network.
  const Clock::duration non_network(receiver_report.delay_since_last_report * 15625 / 1024);
  // The 75 µs minimum covers a holding time that equals or exceeds the total, and keeps the
  // estimate from returning to zero, which stands for unknown.
  Clock::duration measurement = std::max(total - non_network, Clock::duration(75));
  const auto target = std::chrono::duration_cast<Clock::duration>(target_playout_delay_);
  if (measurement > target) {
    PELO_LOG_WARN << "Capping round-trip time measurement (" << Micros{measurement}
                  << ") to the current target playout delay (" << Millis{target_playout_delay_}
                  << ").";
    measurement = target;
  }
  // Takes the first measurement whole, then rises fast and falls slowly. From 40 ms, a measurement
  // of 80 ms gives 60 ms, while one of 24 ms gives (280 + 24) / 8 = 38 ms.
  if (round_trip_estimate_ == Clock::duration(0)) {
    round_trip_estimate_ = measurement;
  } else if (measurement > round_trip_estimate_) {
    round_trip_estimate_ = (round_trip_estimate_ + measurement) / 2;
  } else {
    round_trip_estimate_ = (7 * round_trip_estimate_ + measurement) / 8;
  }
}

void SenderImpl::OnCastReceiverFrameLogMessages(std::vector<RtcpReceiverFrameLogMessage> messages) {
  statistics_dispatcher_.DispatchFrameLogMessages(config_.stream_type, messages);
}

void SenderImpl::OnReceiverIndicatesPictureLoss() {
  // The id test matters: before the first key frame the enqueue time is the clock's minimum, and
  // subtracting that would overflow.
  const bool timed_out = config_.key_frame_timeout && last_enqueued_keyframe_ >= 0 &&
                         now_() - keyframe_enqueued_at_ > *config_.key_frame_timeout;
  // A checkpoint at or past the last key frame means the receiver already has that frame, so it
  // cannot repair this loss.
  if (checkpoint_frame_id_ >= last_enqueued_keyframe_ || timed_out) {
    // Taking the larger id makes NeedsKeyFrame true in both cases. With key frame 30 and
    // checkpoint 42 it records 42; after a timeout with key frame 50 and checkpoint 42 it records
    // 50.
    picture_lost_at_frame_id_ = std::max(checkpoint_frame_id_, last_enqueued_keyframe_);
    if (observer_) observer_->OnPictureLost();
  }
  // Otherwise a key frame is already on its way.
}

void SenderImpl::OnReceiverCheckpoint(FrameId frame_id, std::chrono::milliseconds playout_delay) {
  if (frame_id > last_enqueued_frame_id_) {
    PELO_LOG_WARN << "Ignoring checkpoint for " << frame_id
                  << " because this Sender could not have sent any frames after "
                  << last_enqueued_frame_id_ << ".";
    return;
  }
  pelo::NoteReceiverPlayoutDelay(config_.sender_ssrc, static_cast<std::int32_t>(playout_delay.count()));
  // A checkpoint acknowledges every frame up to its id. One that repeats or lies behind the
  // current checkpoint skips the loop, so the checkpoint does not move back.
  while (checkpoint_frame_id_ < frame_id) {
    ++checkpoint_frame_id_;
    const PendingFrameSlot& slot = SlotFor(checkpoint_frame_id_);
    // The ack event needs the slot's timestamp and so precedes the cancellation, which frees the
    // slot.
    if (slot.is_active_for_frame(checkpoint_frame_id_)) {
      statistics_dispatcher_.DispatchAckEvent(config_.stream_type, slot.frame.rtp_timestamp,
                                              checkpoint_frame_id_);
    }
    CancelPendingFrame(checkpoint_frame_id_, true);
  }
  highest_known_frame_id_ = std::max(highest_known_frame_id_, frame_id);
  DispatchCancellations();
  if (playout_delay != target_playout_delay_ && frame_id >= delay_change_frame_id_) {
    PELO_LOG_WARN << "Sender's target playout delay (" << Millis{target_playout_delay_}
                  << ") disagrees with the Receiver's (" << Millis{playout_delay} << ")";
  }
}

void SenderImpl::OnReceiverHasFrames(std::vector<FrameId> acks) {
  if (acks.empty()) return;
  // Relies on ascending order, where the last entry is the highest. One impossible id rejects the
  // whole list.
  if (acks.back() > last_enqueued_frame_id_) {
    PELO_LOG_WARN << "Ignoring individual frame ACKs: ACKing frame " << acks.back()
                  << " is invalid because this Sender could not have sent any frames after "
                  << last_enqueued_frame_id_ << ".";
    return;
  }
  for (FrameId id : acks) {
    // A negative id would give SlotFor an index outside the ring.
    if (id < 0) continue;
    const PendingFrameSlot& slot = SlotFor(id);
    if (slot.is_active_for_frame(id)) {
      statistics_dispatcher_.DispatchAckEvent(config_.stream_type, slot.frame.rtp_timestamp, id);
    }
    // Frees the frame but leaves the checkpoint where it is, since earlier frames may still be
    // outstanding.
    CancelPendingFrame(id, true);
  }
  highest_known_frame_id_ = std::max(highest_known_frame_id_, acks.back());
  DispatchCancellations();
}

void SenderImpl::OnReceiverIsMissingPackets(std::vector<PacketNack> nacks) {
  // A packet sent after this instant may still be on its way: its NACK is stale.
  const Clock::time_point threshold = rtcp_packet_arrival_time_ - round_trip_estimate_;
  int retransmitted = 0;
  for (std::size_t i = 0; i < nacks.size();) {
    const FrameId frame_id = nacks[i].frame_id;
    std::size_t end = i;
    while (end < nacks.size() && nacks[end].frame_id == frame_id) ++end;
    // The range test comes first because SlotFor needs an id of zero or more. A frame that was
    // acknowledged or cancelled meanwhile has no payload left to resend, so its whole group of
    // NACKs is skipped.
    if (frame_id < 0 || frame_id > last_enqueued_frame_id_ ||
        !SlotFor(frame_id).is_active_for_frame(frame_id)) {
      i = end;
      continue;
    }
    PendingFrameSlot& slot = SlotFor(frame_id);
    // A NACK shows that the receiver knows of this frame, so if it is the newest one no kick-start
    // is needed.
    highest_known_frame_id_ = std::max(highest_known_frame_id_, frame_id);
    auto mark = [&](int packet_id) {
      // For feedback arriving at 1000 ms with a 40 ms round trip, a packet last sent at 950 ms is
      // marked again, while one sent at 970 ms is left alone.
      if (slot.packet_sent_at[packet_id] <= threshold) {
        slot.packets_to_send.set(packet_id);
        ++retransmitted;
      }
    };
    for (; i < end; ++i) {
      const FramePacketId packet_id = nacks[i].packet_id;
      if (packet_id == kAllPacketsLost) {
        for (int p = 0; p < slot.packets_to_send.size(); ++p) mark(p);
      } else if (packet_id >= slot.packets_to_send.size()) {
        PELO_LOG_WARN << "Ignoring NACK for packet that doesn't exist in frame " << frame_id
                      << ": " << packet_id;
      } else {
        mark(packet_id);
      }
    }
  }
  if (retransmitted > 0 && observer_) observer_->OnPacketsRetransmitted(retransmitted);
  // Marking only sets bits; without this request the router would not learn that packets are due
  // again.
  if (retransmitted > 0) packet_router_.RequestRtpSend(config_.receiver_ssrc);
}

}  // namespace pelo::streaming::cast
