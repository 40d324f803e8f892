#pragma once
// The one-second telemetry record of a native session: the figures the
// session gathers on its sender thread, and the compact JSON text made of
// them (callback kind 4).
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sender/native/streaming/statistics_collector.h"

namespace pelo {

// Figures of one age window since the previous record, milliseconds.
struct AgeWindowFigures {
  double p50_ms = 0;
  double p95_ms = 0;
  double max_ms = 0;
};

// One window of ages in milliseconds (video, key frames or audio), read and
// emptied by each record.
class AgeSamples {
 public:
  static constexpr std::size_t kStored = 128;
  static constexpr double kCeiling = 2000;

  explicit AgeSamples(double floor) : floor_(floor) {}

  // Ages above the ceiling, below the floor or not a number are left out.
  void Add(double age_ms);
  // The window's figures since the last call, nothing when no age was added;
  // the window starts again empty.
  std::optional<AgeWindowFigures> Take();

 private:
  const double floor_;
  std::array<double, kStored> stored_{};
  std::size_t stored_count_ = 0;
  std::uint64_t added_count_ = 0;
  double max_ = 0;
};

// Played-out events of one stream taken this second; delays in microseconds.
struct PlayoutFigures {
  std::uint64_t count = 0;
  std::int64_t sum_us = 0;
  std::int64_t low_us = 0;
  std::int64_t high_us = 0;
};

// Receiver events taken from the statistics collector this second.
struct ReceiverEventFigures {
  std::uint64_t frame_events = 0;
  std::uint64_t ack_sent = 0;
  std::uint64_t decoded = 0;
  std::uint64_t played_out = 0;
  std::uint64_t packets_received = 0;
  PlayoutFigures audio_playout;
  PlayoutFigures video_playout;
};

// Counts the receiver's own events (those with a receive time) among the
// events taken from the statistics collector.
ReceiverEventFigures SummariseReceiverEvents(const std::vector<streaming::cast::FrameEvent>& frame_events,
                                             const std::vector<streaming::cast::PacketEvent>& packet_events);

struct ReceiverLimitFigures {
  std::int64_t max_width = 0;
  std::int64_t max_height = 0;
  double max_frame_rate = 0;  // not a number when the receiver's fraction has denominator 0
  std::int64_t max_bit_rate = 0;
  std::int64_t display_width = 0;
  std::int64_t display_height = 0;
};

// Everything one record holds. Counts are cumulative unless they say "peak"
// or "this second"; durations are microseconds of the session clock. An
// empty optional leaves its members out of the record.
struct TelemetryFigures {
  using Duration = std::chrono::microseconds;

  std::uint64_t accepted_frames = 0;
  std::uint64_t accepted_key_frames = 0;
  bool encoding_admission = false;
  std::uint64_t encoding_admission_deferrals = 0;
  std::uint64_t accepted_key_bytes = 0;
  std::uint64_t accepted_delta_bytes = 0;
  std::uint64_t peak_key_frame_bytes = 0;
  std::uint64_t peak_delta_frame_bytes = 0;
  std::uint64_t queue_drops = 0;
  std::uint64_t congestion_drops = 0;
  std::uint64_t dependency_drops = 0;
  std::uint64_t payload_drops = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t retransmitted_packets = 0;
  std::uint64_t udp_send_errors = 0;
  std::uint64_t in_flight_frames = 0;
  Duration in_flight{0};
  Duration peak_in_flight{0};
  Duration max_in_flight{0};
  Duration round_trip{0};
  std::int64_t target_playout_delay_ms = 0;
  std::optional<std::int64_t> receiver_video_playout_delay_ms;
  std::optional<std::int64_t> receiver_audio_playout_delay_ms;
  std::int64_t negotiated_frame_rate = 0;

  // Audio. The audio members that depend on a frame sender are written only
  // when `audio_sender` is set.
  bool audio_sender = false;
  bool audio_acknowledged = false;
  // Time since the first accepted audio frame, while one was accepted.
  std::optional<Duration> audio_unacknowledged;
  std::uint64_t audio_frames = 0;
  std::uint64_t audio_drops = 0;
  Duration audio_in_flight_budget{0};

  std::int64_t offered_playout_delay_ms = 0;
  std::int64_t reference_lead_ms = 0;
  Duration extra_delay{0};
  std::int64_t extra_delay_target_ms = 0;
  std::uint64_t audio_skipped_for_delay = 0;
  std::uint64_t sound_catch_ups = 0;
  std::uint64_t sound_restarts = 0;
  bool adaptive_playout_offered = false;
  std::optional<std::int64_t> max_burst_bits_per_second;
  std::optional<bool> encoder_low_latency;
  struct Anchor {
    bool reference_mode = false;
    Duration age{0};
    bool audio = false;
  };
  std::optional<Anchor> anchor;
  std::optional<AgeWindowFigures> video_enqueue_age;
  std::optional<AgeWindowFigures> key_frame_enqueue_age;
  std::optional<AgeWindowFigures> audio_enqueue_age;
  std::uint64_t late_at_enqueue_frames = 0;
  // The capture's figures in milliseconds, negative when not given.
  double capture_delivery_p50_ms = -1;
  double capture_delivery_p95_ms = -1;
  double encoder_p50_ms = -1;
  double encoder_p95_ms = -1;
  std::int64_t capture_frame_rate_cap = 0;

  std::int64_t receiver_event_log_streams = 0;
  // Set when the session has a statistics collector.
  std::optional<ReceiverEventFigures> receiver_events;

  Duration peak_send_queue{0};
  std::optional<ReceiverLimitFigures> receiver_limits;
  Duration peak_accepted_frame_gap{0};
  Duration peak_recovery{0};
  std::int64_t estimated_bandwidth_bits_per_second = 0;

  // The rates' time base: the time since the previous record (or since the
  // ANSWER), and the cumulative counts at that moment.
  Duration elapsed{0};
  std::uint64_t accepted_frames_base = 0;
  std::uint64_t accepted_bytes_base = 0;
};

// The record as one compact JSON object, keys ascending. Integer members are
// clamped to the signed 32-bit range; a real that is not finite is null.
// Nothing when the text cannot be made.
std::optional<std::string> TelemetryRecordText(const TelemetryFigures& figures);

}  // namespace pelo
