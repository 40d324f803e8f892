#pragma once
// Parses one compound RTCP datagram from the receiver of one stream and hands
// its items to a client. Any structural fault (bad version, lengths that do
// not fit) rejects the whole datagram before any client call; packets for
// other SSRCs and unknown packet or block types are skipped.
#include <optional>
#include <vector>

#include "sender/native/streaming/rtcp_messages.h"
#include "sender/native/streaming/rtcp_session.h"

namespace pelo::streaming::cast {

class CompoundRtcpParser {
 public:
  class Client {
   public:
    virtual void OnReceiverReferenceTimeAdvanced(Clock::time_point reference_time) = 0;
    virtual void OnReceiverReport(const RtcpReportBlock& receiver_report) = 0;
    virtual void OnCastReceiverFrameLogMessages(
        std::vector<RtcpReceiverFrameLogMessage> messages) = 0;
    virtual void OnReceiverIndicatesPictureLoss() = 0;
    virtual void OnReceiverCheckpoint(FrameId frame_id, std::chrono::milliseconds playout_delay) = 0;
    // Ascending, not empty.
    virtual void OnReceiverHasFrames(std::vector<FrameId> acks) = 0;
    // Sorted by frame then packet, without duplicates; kAllPacketsLost alone
    // stands for a whole frame.
    virtual void OnReceiverIsMissingPackets(std::vector<PacketNack> nacks) = 0;

   protected:
    virtual ~Client() = default;
  };

  CompoundRtcpParser(const RtcpSession& session, Client& client)
      : session_(session), client_(client) {}

  // `max_feedback_frame_id`: the newest frame the receiver can know of; 8-bit
  // frame ids are expanded against it. True when the datagram was well formed
  // (the client then got every item in it).
  bool Parse(ByteView buffer, FrameId max_feedback_frame_id);

 private:
  struct Items {
    std::optional<Clock::time_point> reference_time;
    std::optional<RtcpReportBlock> report;
    std::vector<RtcpReceiverFrameLogMessage> logs;
    bool picture_lost = false;
    std::optional<FrameId> checkpoint;
    std::chrono::milliseconds playout_delay{0};
    std::vector<FrameId> acks;
    std::vector<PacketNack> nacks;
  };
  bool ParseReceiverReport(ByteView body, int count, Items& items) const;
  bool ParseExtendedReports(ByteView body, Items& items) const;
  bool ParseFeedback(ByteView body, int format, FrameId max_feedback_frame_id, Items& items) const;
  bool ParseApplicationDefined(ByteView body, int subtype, Items& items) const;

  const RtcpSession& session_;
  Client& client_;
};

}  // namespace pelo::streaming::cast
