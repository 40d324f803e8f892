#pragma once
// The frame sender of one stream, as the native sender sees it.
#include <chrono>

#include "sender/native/streaming/encoded_frame.h"
#include "sender/native/streaming/session_config.h"

namespace pelo::streaming::cast {

class Sender {
 public:
  class Observer {
   public:
    // A frame left flight: acknowledged or cancelled.
    virtual void OnFrameCanceled(FrameId /*frame_id*/) {}
    // The receiver lost a picture; a key frame is wanted.
    virtual void OnPictureLost() {}
    // How many packets one NACK message marked for sending again.
    virtual void OnPacketsRetransmitted(int /*count*/) {}
    virtual ~Observer() = default;
  };

  enum EnqueueFrameResult : int {
    OK = 0,
    PAYLOAD_TOO_LARGE = 1,      // the packetiser cannot carry the payload
    REACHED_ID_SPAN_LIMIT = 2,  // more than 120 ids past the checkpoint
    MAX_DURATION_IN_FLIGHT = 3, // too much media in flight
  };

  virtual ~Sender() = default;

  virtual const SessionConfig& config() const = 0;
  // Null detaches.
  virtual void SetObserver(Observer* observer) = 0;
  virtual int GetInFlightFrameCount() const = 0;
  virtual Clock::duration GetInFlightMediaDuration(RtpTimeTicks next_frame_rtp_timestamp) const = 0;
  virtual Clock::duration GetMaxInFlightMediaDuration() const = 0;
  virtual bool NeedsKeyFrame() const = 0;
  virtual FrameId GetNextFrameId() const = 0;
  // Zero while unknown.
  virtual Clock::duration GetCurrentRoundTripTime() const = 0;
  virtual EnqueueFrameResult EnqueueFrame(const EncodedFrame& frame) = 0;
  virtual void CancelInFlightData() = 0;
  virtual void ReportFrameDropEvent(FrameId frame_id, RtpTimeTicks rtp_timestamp,
                                    Clock::time_point when) = 0;
};

}  // namespace pelo::streaming::cast
