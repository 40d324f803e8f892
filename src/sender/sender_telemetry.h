/*
 * Keeps one list of fields as the single source for the record's members, its decoding and its
 * encoding. The struct below expands the list into data members, and fromJson and toJson expand it
 * again with their own macros, so a field added to the list is declared, read and written with no
 * other edit. Text enters through decode, which checks it as a whole and yields either a full
 * record or nothing. The performance journal takes that path for each sample, then stores the
 * toJson form under "metrics", so keys outside the list do not reach its file.
 */
#pragma once
// The native sender's one-second statistics record as the application holds
// it: decoded from the telemetry JSON text, encoded again for the journal.
#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

// Every field with its kind, in the order the sender builds the record; the
// JSON key is the field's name. REQ_*: must be present; OPT_*: may be absent
// or null.
#define PELORIN_SENDER_TELEMETRY_FIELDS(REQ_INT, REQ_REAL, OPT_INT, OPT_REAL) \
  REQ_INT(acceptedFrames)                                                     \
  OPT_INT(acceptedKeyFrames)                                                  \
  OPT_INT(encodingAdmissionEnabled)                                           \
  OPT_INT(encodingAdmissionDeferrals)                                         \
  OPT_INT(acceptedKeyBytes)                                                   \
  OPT_INT(acceptedDeltaBytes)                                                 \
  OPT_INT(peakAcceptedKeyFrameBytes)                                          \
  OPT_INT(peakAcceptedDeltaFrameBytes)                                        \
  REQ_INT(queueDrops)                                                         \
  REQ_INT(congestionDrops)                                                    \
  REQ_INT(dependencyDrops)                                                    \
  REQ_INT(payloadDrops)                                                       \
  REQ_INT(keyframeRequests)                                                   \
  REQ_INT(retransmittedPackets)                                               \
  REQ_INT(udpSendErrors)                                                      \
  REQ_INT(inFlightFrames)                                                     \
  REQ_REAL(inFlightMilliseconds)                                              \
  REQ_REAL(peakInFlightMilliseconds)                                          \
  REQ_REAL(maxInFlightMilliseconds)                                           \
  REQ_REAL(roundTripMilliseconds)                                             \
  OPT_INT(targetPlayoutDelayMilliseconds)                                     \
  OPT_INT(receiverVideoPlayoutDelayMilliseconds)                              \
  OPT_INT(receiverAudioPlayoutDelayMilliseconds)                              \
  OPT_INT(negotiatedFrameRate)                                                \
  OPT_INT(audioActive)                                                        \
  OPT_INT(audioAcknowledged)                                                  \
  OPT_REAL(audioUnacknowledgedMilliseconds)                                   \
  OPT_INT(audioFrames)                                                        \
  OPT_INT(audioDrops)                                                         \
  OPT_INT(audioInFlightBudgetMilliseconds)                                    \
  OPT_INT(offeredPlayoutDelayMilliseconds)                                    \
  OPT_INT(referenceLeadMilliseconds)                                          \
  OPT_REAL(extraDelayMilliseconds)                                            \
  OPT_INT(extraDelayTargetMilliseconds)                                       \
  OPT_INT(audioSkippedForDelay)                                               \
  OPT_INT(soundCatchUps)                                                      \
  OPT_INT(soundRestarts)                                                      \
  OPT_INT(adaptivePlayoutOffered)                                             \
  OPT_INT(maxBurstBitsPerSecond)                                              \
  OPT_INT(encoderLowLatency)                                                  \
  OPT_INT(referenceMode)                                                      \
  OPT_REAL(mediaAnchorAgeMilliseconds)                                        \
  OPT_INT(mediaAnchorAudio)                                                   \
  OPT_REAL(videoEnqueueAgeP50Milliseconds)                                    \
  OPT_REAL(videoEnqueueAgeP95Milliseconds)                                    \
  OPT_REAL(videoEnqueueAgeMaxMilliseconds)                                    \
  OPT_REAL(keyFrameEnqueueAgeMaxMilliseconds)                                 \
  OPT_REAL(audioEnqueueAgeP50Milliseconds)                                    \
  OPT_REAL(audioEnqueueAgeMaxMilliseconds)                                    \
  OPT_INT(lateAtEnqueueFrames)                                                \
  OPT_REAL(captureDeliveryP50Milliseconds)                                    \
  OPT_REAL(captureDeliveryP95Milliseconds)                                    \
  OPT_REAL(encoderP50Milliseconds)                                            \
  OPT_REAL(encoderP95Milliseconds)                                            \
  OPT_INT(captureFrameRateCap)                                                \
  OPT_INT(receiverEventLogStreams)                                            \
  OPT_INT(receiverFrameEvents)                                                \
  OPT_INT(receiverFrameAckSentEvents)                                         \
  OPT_INT(receiverFrameDecodedEvents)                                         \
  OPT_INT(receiverFramePlayedOutEvents)                                       \
  OPT_INT(receiverPacketReceivedEvents)                                       \
  OPT_INT(audioPlayoutReports)                                                \
  OPT_REAL(audioPlayoutMilliseconds)                                          \
  OPT_REAL(audioPlayoutLowMilliseconds)                                       \
  OPT_REAL(audioPlayoutHighMilliseconds)                                      \
  OPT_INT(videoPlayoutReports)                                                \
  OPT_REAL(videoPlayoutMilliseconds)                                          \
  OPT_REAL(videoPlayoutLowMilliseconds)                                       \
  OPT_REAL(videoPlayoutHighMilliseconds)                                      \
  REQ_REAL(sendQueueMilliseconds)                                             \
  OPT_INT(receiverMaxWidth)                                                   \
  OPT_INT(receiverMaxHeight)                                                  \
  OPT_REAL(receiverMaxFrameRate)                                              \
  OPT_INT(receiverMaxBitRate)                                                 \
  OPT_INT(receiverDisplayWidth)                                               \
  OPT_INT(receiverDisplayHeight)                                              \
  OPT_REAL(peakAcceptedFrameGapMilliseconds)                                  \
  OPT_REAL(peakRecoveryMilliseconds)                                          \
  REQ_INT(estimatedBandwidthBitsPerSecond)                                    \
  REQ_REAL(acceptedFramesPerSecond)                                           \
  REQ_REAL(acceptedBitsPerSecond)

// A plain value with no links to the JSON it came from, so it can be copied and kept after the
// parsed text is gone. The kind chosen in the list is part of the format: making a field required
// turns every text without that key into a failed decode, and the performance journal then skips
// the sample. Renaming a field also renames its JSON key, so the producer of the text has to
// change with it.
struct SenderTelemetry {
// The 0 only gives a record built by hand a defined value. It never stands in for missing data
// after a decode, because a missing required key fails the whole record. Values stay exact over
// the full 64-bit range: 9007199254740993 is kept as it is, where a double would round it to
// 9007199254740992.
#define PELORIN_TELEMETRY_REQ_INT(name) std::int64_t name = 0;
// Holds whole numbers as well, so texts with 60 and 60.0 give equal records. Equality on these
// members is exact, with no tolerance: 16.6 and 16.7 make two records differ.
#define PELORIN_TELEMETRY_REQ_REAL(name) double name = 0;
// Empty means the sender did not report the figure, which is a different fact from a reported 0;
// the defaulted comparison keeps them apart too. Test for presence before reading the number,
// since dereferencing an empty optional is undefined. Flag-like fields such as audioActive are
// integers as well, and a JSON true or false in one of them fails the decode.
#define PELORIN_TELEMETRY_OPT_INT(name) std::optional<std::int64_t> name;
// The same rule for reals: an absent figure stays empty and toJson leaves its key out, so a reader
// of the journal can tell "not reported" from 0.0.
#define PELORIN_TELEMETRY_OPT_REAL(name) std::optional<double> name;
  // The four arguments must stay in the list's parameter order: integer before real, required
  // before optional. Swapping two of them would still compile here but give the members the wrong
  // types. The macros are undefined right after use because the source file defines the same four
  // names with other bodies, and a differing redefinition without the #undef is an error.
  PELORIN_SENDER_TELEMETRY_FIELDS(PELORIN_TELEMETRY_REQ_INT, PELORIN_TELEMETRY_REQ_REAL, PELORIN_TELEMETRY_OPT_INT,
                                  PELORIN_TELEMETRY_OPT_REAL)
#undef PELORIN_TELEMETRY_REQ_INT
#undef PELORIN_TELEMETRY_REQ_REAL
#undef PELORIN_TELEMETRY_OPT_INT
#undef PELORIN_TELEMETRY_OPT_REAL

  bool operator==(const SenderTelemetry&) const = default;

  // The larger of the receiver's video and audio playout delays (ms) among
  // those reported.
  std::optional<std::int64_t> receiverPlayoutDelay() const;

  // One JSON object, strictly parsed. Nothing when it is not an object, a
  // required key is missing, null or of the wrong kind, an integer field holds
  // a non-integral number, or an optional key holds a wrong kind. Keys that are
  // not fields are ignored; an integer is accepted for a real field.
  static std::optional<SenderTelemetry> decode(std::string_view text);
  // The second half of decode, for a value that is already parsed; the strict rules on the text
  // itself, such as no duplicate keys, are not applied here. It undoes toJson: a record with
  // finite reals comes back equal, with its empty optionals still empty.
  static std::optional<SenderTelemetry> fromJson(const Json::Value& object);

  // Required fields always, optional ones only when present (never null).
  Json::Value toJson() const;
};

}  // namespace pelorin
