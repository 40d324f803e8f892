#pragma once
// What the RTCP code of one stream shares: both SSRCs and the NTP mapping
// fixed when the stream's frame sender was created.
#include "sender/native/streaming/ntp_time.h"
#include "sender/native/streaming/rtp_defs.h"

namespace pelo::streaming::cast {

class RtcpSession {
 public:
  RtcpSession(Ssrc sender_ssrc, Ssrc receiver_ssrc, Clock::time_point start_time)
      : sender_ssrc_(sender_ssrc), receiver_ssrc_(receiver_ssrc), ntp_converter_(start_time) {}
  RtcpSession(Ssrc sender_ssrc, Ssrc receiver_ssrc, const NtpTimeConverter& converter)
      : sender_ssrc_(sender_ssrc), receiver_ssrc_(receiver_ssrc), ntp_converter_(converter) {}

  Ssrc sender_ssrc() const { return sender_ssrc_; }
  Ssrc receiver_ssrc() const { return receiver_ssrc_; }
  const NtpTimeConverter& ntp_converter() const { return ntp_converter_; }

 private:
  const Ssrc sender_ssrc_;
  const Ssrc receiver_ssrc_;
  const NtpTimeConverter ntp_converter_;
};

}  // namespace pelo::streaming::cast
