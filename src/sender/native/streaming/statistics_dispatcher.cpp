/*
 * Builds statistics events from frame sender activity and passes them to the environment's
 * collector. Each method fetches the collector anew and does nothing when there is none. Enqueue,
 * acknowledgement and drop events describe the sender's own view, whereas receiver log entries
 * first pass the collector's duplicate filter and then become packet or frame events.
 */
#include "sender/native/streaming/statistics_dispatcher.h"

#include "sender/native/streaming/statistics_collector.h"

namespace pelo::streaming::cast {

// Produces three events for one frame. They share one object, so id, stream, RTP timestamp and
// size carry over and only type and time change between the calls.
void StatisticsDispatcher::DispatchEnqueueEvents(StreamType stream_type, const EncodedFrame& frame) {
  StatisticsCollector* collector = environment_.statistics_collector();
  if (!collector) return;
  FrameEvent event;
  event.frame_id = frame.frame_id;
  event.media_type = stream_type;
  event.rtp_timestamp = frame.rtp_timestamp;
  event.size = static_cast<int>(frame.data.size());
  event.type = StatisticsEventType::kFrameCaptureBegin;
  event.timestamp = frame.capture_begin_time;
  collector->CollectFrameEvent(event);
  event.type = StatisticsEventType::kFrameCaptureEnd;
  event.timestamp = frame.capture_end_time;
  collector->CollectFrameEvent(event);
  event.type = StatisticsEventType::kFrameEncoded;
  // The encoded time is the moment of this call, unlike the two capture times, which come from the
  // frame.
  event.timestamp = environment_.now();
  collector->CollectFrameEvent(event);
}

void StatisticsDispatcher::DispatchAckEvent(StreamType stream_type, RtpTimeTicks rtp_timestamp,
                                            FrameId frame_id) {
  StatisticsCollector* collector = environment_.statistics_collector();
  if (!collector) return;
  FrameEvent event;
  event.frame_id = frame_id;
  event.type = StatisticsEventType::kFrameAckReceived;
  event.media_type = stream_type;
  event.rtp_timestamp = rtp_timestamp;
  event.timestamp = environment_.now();
  collector->CollectFrameEvent(event);
}

void StatisticsDispatcher::DispatchFrameDropEvent(StreamType stream_type, FrameId frame_id,
                                                  RtpTimeTicks rtp_timestamp,
                                                  Clock::time_point when) {
  StatisticsCollector* collector = environment_.statistics_collector();
  if (!collector) return;
  FrameEvent event;
  event.frame_id = frame_id;
  event.type = StatisticsEventType::kFrameDropped;
  event.media_type = stream_type;
  event.rtp_timestamp = rtp_timestamp;
  // The caller supplies the time of the drop; the clock is not read here.
  event.timestamp = when;
  collector->CollectFrameEvent(event);
}

void StatisticsDispatcher::DispatchFrameLogMessages(
    StreamType stream_type, const std::vector<RtcpReceiverFrameLogMessage>& messages) {
  StatisticsCollector* collector = environment_.statistics_collector();
  if (!collector) return;
  // Read once, so all events made from this call carry the same receive time.
  const Clock::time_point now = environment_.now();
  for (const RtcpReceiverFrameLogMessage& frame : messages) {
    for (const RtcpReceiverEventLogMessage& entry : frame.messages) {
      // The check also records the entry, so it must run just once per entry; a second call would
      // report it as already seen.
      if (!collector->IsNewReceiverEvent(stream_type, frame.rtp_timestamp, entry)) continue;
      if (entry.type == StatisticsEventType::kPacketReceived) {
        PacketEvent event;
        // frame_id is left at kNullFrameId for log events, so the stream type and RTP timestamp
        // are what tie them to a frame.
        event.packet_id = entry.packet_id;
        event.type = entry.type;
        event.media_type = stream_type;
        event.rtp_timestamp = frame.rtp_timestamp;
        event.timestamp = now;
        event.received = now;
        collector->CollectPacketEvent(event);
      } else {
        FrameEvent event;
        event.type = entry.type;
        event.media_type = stream_type;
        event.rtp_timestamp = frame.rtp_timestamp;
        event.timestamp = now;
        event.received = now;
        // Copied for every type that is not a received packet, whether or not it is a played-out
        // event.
        event.delay_delta = entry.delay;
        collector->CollectFrameEvent(event);
      }
    }
  }
}

}  // namespace pelo::streaming::cast
