/*
 * Joins three roles around one ring of frames: the application enqueues through cast::Sender, the
 * router pulls packets through SenderPacketRouter::Sender, and the RTCP parser delivers feedback
 * through CompoundRtcpParser::Client. Frame ids count up from 0, and the checkpoint does not pass
 * the last enqueued id; frames between the two are in flight unless acknowledged individually. No
 * lock protects this shared state, so calls must not overlap.
 */
#pragma once
// The frame sender of one Cast stream: keeps every encrypted frame in a ring
// of 120 slots until the receiver acknowledges it, hands its RTP packets
// (first sends, retransmissions, kick-starts) and sender reports to the packet
// router, and digests the receiver's RTCP feedback.
#include <bit>
#include <cstdint>
#include <vector>

#include "sender/native/streaming/compound_rtcp_parser.h"
#include "sender/native/streaming/environment.h"
#include "sender/native/streaming/frame_crypto.h"
#include "sender/native/streaming/rtp_packetizer.h"
#include "sender/native/streaming/sender.h"
#include "sender/native/streaming/sender_packet_router.h"
#include "sender/native/streaming/sender_report_builder.h"
#include "sender/native/streaming/statistics_dispatcher.h"

namespace pelo::streaming::cast {

// Keeps references to the environment and the router, and the destructor still calls the router,
// so both must outlive this object. It cannot be copied because the router and the parser are
// given its address.
class SenderImpl final : public cast::Sender,
                         public SenderPacketRouter::Sender,
                         public CompoundRtcpParser::Client {
 public:
  // Preconditions (checked): a valid configuration (SessionConfig::IsValid).
  SenderImpl(Environment& environment, SenderPacketRouter& packet_router, SessionConfig config,
             RtpPayloadType rtp_payload_type);
  ~SenderImpl() override;
  SenderImpl(const SenderImpl&) = delete;
  SenderImpl& operator=(const SenderImpl&) = delete;

  // cast::Sender
  const SessionConfig& config() const override { return config_; }
  // The observer is not owned and may be null, which turns notifications off.
  void SetObserver(cast::Sender::Observer* observer) override { observer_ = observer; }
  int GetInFlightFrameCount() const override { return static_cast<int>(num_frames_in_flight_); }
  Clock::duration GetInFlightMediaDuration(RtpTimeTicks next_frame_rtp_timestamp) const override;
  Clock::duration GetMaxInFlightMediaDuration() const override;
  bool NeedsKeyFrame() const override;
  // The one id that EnqueueFrame accepts next; a refused frame does not use it up.
  FrameId GetNextFrameId() const override { return last_enqueued_frame_id_ + 1; }
  Clock::duration GetCurrentRoundTripTime() const override { return round_trip_estimate_; }
  EnqueueFrameResult EnqueueFrame(const EncodedFrame& frame) override;
  void CancelInFlightData() override;
  void ReportFrameDropEvent(FrameId frame_id, RtpTimeTicks rtp_timestamp,
                            Clock::time_point when) override;

  // SenderPacketRouter::Sender
  void OnReceivedRtcpPacket(Clock::time_point arrival_time, ByteView packet) override;
  ByteBuffer GetRtcpPacketForImmediateSend(Clock::time_point send_time, ByteBuffer buffer) override;
  ByteBuffer GetRtpPacketForImmediateSend(Clock::time_point send_time, ByteBuffer buffer) override;
  Clock::time_point GetRtpResumeTime() override;
  RtpTimeTicks GetLastRtpTimestamp() const override { return pending_sender_report_.rtp_timestamp; }
  StreamType GetStreamType() const override { return config_.stream_type; }

  // CompoundRtcpParser::Client
  void OnReceiverReferenceTimeAdvanced(Clock::time_point reference_time) override;
  void OnReceiverReport(const RtcpReportBlock& receiver_report) override;
  void OnCastReceiverFrameLogMessages(std::vector<RtcpReceiverFrameLogMessage> messages) override;
  void OnReceiverIndicatesPictureLoss() override;
  void OnReceiverCheckpoint(FrameId frame_id, std::chrono::milliseconds playout_delay) override;
  void OnReceiverHasFrames(std::vector<FrameId> acks) override;
  void OnReceiverIsMissingPackets(std::vector<PacketNack> nacks) override;

  // Equal to the limit on unacknowledged frames, so all frames in that window fall into different
  // slots.
  static constexpr int kSlotCount = kMaxUnackedFrames;
  // Payload buffers of finished frames kept for the next ones.
  static constexpr std::size_t kMaxSparePayloads = 4;

 private:
  // One bit per packet of a frame; storage is kept from frame to frame.
  class PacketFlags {
   public:
    void ResizeAllSet(int count);
    int size() const { return count_; }
    // The shift picks the word and the mask the bit: packet 70 is bit 6 of word 1. The index is
    // not checked, so callers keep it below size().
    bool test(int i) const { return words_[i >> 6] >> (i & 63) & 1; }
    void set(int i) { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
    void clear(int i) { words_[i >> 6] &= ~(std::uint64_t{1} << (i & 63)); }
    int FirstSet() const;  // -1 when none

   private:
    std::vector<std::uint64_t> words_;
    int count_ = 0;
  };

  // When a frame ends, its id is reset but the flags and send times stay behind, so check
  // is_active_for_frame before reading the rest.
  struct PendingFrameSlot {
    EncryptedFrame frame;
    PacketFlags packets_to_send;
    // Latest send time of each packet, indexed like packets_to_send; kNever until the first send.
    std::vector<Clock::time_point> packet_sent_at;
    bool is_active_for_frame(FrameId frame_id) const { return frame.frame_id == frame_id; }
  };

  struct ChosenPacket {
    PendingFrameSlot* slot = nullptr;
    int packet_id = 0;
    explicit operator bool() const { return slot != nullptr; }
  };
  struct ChosenKickstart : ChosenPacket {
    Clock::time_point when = SenderPacketRouter::kNever;
  };

  // Frames 5 and 125 share slot 5 of 120, so the caller must still check which frame the slot
  // holds. The id must not be negative.
  PendingFrameSlot& SlotFor(FrameId frame_id) {
    return slots_[static_cast<std::size_t>(frame_id % kSlotCount)];
  }
  const PendingFrameSlot& SlotFor(FrameId frame_id) const {
    return slots_[static_cast<std::size_t>(frame_id % kSlotCount)];
  }
  ChosenPacket ChooseNextRtpPacketNeedingSend();
  ChosenKickstart ChooseKickstartPacket();
  // Frees the slot and notes the id for the observer; the caller follows up with
  // DispatchCancellations once its whole batch is done.
  void CancelPendingFrame(FrameId frame_id, bool was_acked);
  // Gives `slot` the most recently freed payload buffer, if any: it is still
  // in the cache and already mapped, where the slot's own may never have been.
  void TakeSparePayload(PendingFrameSlot& slot);
  void DispatchCancellations();

  const SessionConfig config_;
  Environment& environment_;
  const ClockNowFunctionPtr now_;
  SenderPacketRouter& packet_router_;
  // Must stay declared ahead of the parser and the report builder, which are constructed from it:
  // members are initialised in declaration order.
  RtcpSession rtcp_session_;
  CompoundRtcpParser rtcp_parser_;
  SenderReportBuilder sender_report_builder_;
  RtpPacketizer rtp_packetizer_;
  FrameCrypto crypto_;
  StatisticsDispatcher statistics_dispatcher_;

  // Sized once in the constructor, so the slot pointers in ChosenPacket stay valid.
  std::vector<PendingFrameSlot> slots_;
  // Most recently freed last.
  std::vector<PayloadBytes> spare_payloads_;
  // Counts occupied slots, which can be fewer than the ids after the checkpoint.
  std::uint64_t num_frames_in_flight_ = 0;
  FrameId last_enqueued_frame_id_ = -1;
  FrameId checkpoint_frame_id_ = -1;
  // Highest frame the receiver has acknowledged or sent a NACK for; kick-starts stop once it
  // reaches the newest frame.
  FrameId highest_known_frame_id_ = -1;
  std::chrono::milliseconds target_playout_delay_;
  FrameId delay_change_frame_id_ = 0;
  Clock::time_point rtcp_packet_arrival_time_ = SenderPacketRouter::kNever;
  // Zero means not measured yet.
  Clock::duration round_trip_estimate_{0};
  // Holds the last frame's timestamp, the latest reference time and the running packet and octet
  // counts.
  RtcpSenderReport pending_sender_report_;
  FrameId last_enqueued_keyframe_ = -1;
  FrameId picture_lost_at_frame_id_ = -1;
  // Meaningful only once last_enqueued_keyframe_ is 0 or more.
  Clock::time_point keyframe_enqueued_at_ = Clock::time_point::min();
  cast::Sender::Observer* observer_ = nullptr;
  std::vector<FrameId> canceled_frame_ids_;
  std::vector<FrameId> delivering_frame_ids_;
};

}  // namespace pelo::streaming::cast
