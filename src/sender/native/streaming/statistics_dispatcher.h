#pragma once
// Turns what a frame sender sees into statistics events for the session's
// collector (when the environment has one).
#include <vector>

#include "sender/native/streaming/encoded_frame.h"
#include "sender/native/streaming/environment.h"
#include "sender/native/streaming/rtcp_messages.h"

namespace pelo::streaming::cast {

class StatisticsDispatcher {
 public:
  explicit StatisticsDispatcher(Environment& environment) : environment_(environment) {}

  void DispatchEnqueueEvents(StreamType stream_type, const EncodedFrame& frame);
  void DispatchAckEvent(StreamType stream_type, RtpTimeTicks rtp_timestamp, FrameId frame_id);
  void DispatchFrameDropEvent(StreamType stream_type, FrameId frame_id, RtpTimeTicks rtp_timestamp,
                              Clock::time_point when);
  // Receiver log entries seen before (receivers repeat them) are left out.
  void DispatchFrameLogMessages(StreamType stream_type,
                                const std::vector<RtcpReceiverFrameLogMessage>& messages);

 private:
  Environment& environment_;
};

}  // namespace pelo::streaming::cast
