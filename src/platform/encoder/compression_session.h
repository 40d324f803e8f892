#pragma once
// Video compression sessions: our stand-in for the system's compression
// service. A factory creates a session for one picture size and codec; the
// caller sets properties, prepares it, submits NV12 pictures with their
// presentation times and receives one output per accepted frame, on the
// backend's own thread: a sample, an error status or a dropped flag.
//
// Statuses are 0 for success and negative numbers otherwise; −12900 means
// "this property is not supported here".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "platform/video/picture.h"

namespace pelorin::encoder {

using Status = std::int32_t;
inline constexpr Status kNoError = 0;
inline constexpr Status kPropertyNotSupported = -12900;
inline constexpr Status kPropertyReadOnly = -12901;
inline constexpr Status kParameterError = -12902;     // bad argument, e.g. a picture of another size
inline constexpr Status kInvalidSession = -12903;     // invalidated, or never usable
inline constexpr Status kAllocationFailed = -12904;
inline constexpr Status kEncoderNotFound = -12908;
inline constexpr Status kEncoderMalfunction = -12911;
inline constexpr Status kInvalidTimestamp = -12915;   // a presentation time not above the previous one
inline constexpr Status kCompletionTimedOut = -12916; // frames still owed when the wait ended

// Bits of the flags that come with an output or an encode call.
using InfoFlags = std::uint32_t;
inline constexpr InfoFlags kAsynchronous = 1;
inline constexpr InfoFlags kFrameDropped = 2;

enum class Codec { h264, hevc };

// The media subtype of a sample's format: 'avc1' or 'hvc1'.
enum class MediaSubtype : std::uint32_t { avc1 = 0x61766331, hvc1 = 0x68766331 };

// Which encoders a session may use. Hardware is a preference, never a
// requirement: a software encoder answers it and reports itself as such.
struct EncoderSpecification {
  bool enableHardwareAcceleratedVideoEncoder = false;
  bool enableLowLatencyRateControl = false;
  bool operator==(const EncoderSpecification&) const = default;
};

enum class Property {
  realTime,                              // bool
  allowFrameReordering,                  // bool
  maxFrameDelayCount,                    // integer, frames
  profileLevel,                          // ProfileLevel
  referenceBufferCount,                  // integer
  averageBitRate,                        // integer, bit/s
  expectedFrameRate,                     // integer, frames per second
  maxKeyFrameInterval,                   // integer, frames
  maxKeyFrameIntervalDuration,           // integer, seconds
  usingHardwareAcceleratedVideoEncoder,  // bool, read only
};

enum class ProfileLevel { h264BaselineAutoLevel, hevcMainAutoLevel };

using PropertyValue = std::variant<bool, std::int64_t, ProfileLevel>;

struct CopiedProperty {
  Status status = kNoError;
  std::optional<PropertyValue> value;  // nothing when the property has no value
};

// What describes every sample of a session.
struct FormatDescription {
  MediaSubtype subtype = MediaSubtype::avc1;
  // In index order: SPS, PPS for H.264; VPS, SPS, PPS for HEVC. No start codes.
  std::vector<Bytes> parameterSets;
  int nalUnitHeaderLength = 4;
};

// One compressed frame: NAL units, each behind a big-endian length prefix of
// the format's nalUnitHeaderLength bytes.
struct Sample {
  bool dataReady = true;
  std::shared_ptr<const FormatDescription> format;  // null: none
  std::optional<Bytes> data;                        // nothing: no data buffer
  // The sample's "not sync" attachment: true for frames that are not key
  // frames; nothing when the sample carries no attachment.
  std::optional<bool> notSync;
  std::int64_t pts = 0;       // µs
  std::int64_t duration = 0;  // µs
};

// Called once per accepted frame on the backend's thread, with the source
// frame reference given at submission. `sample` is null for a failed or
// dropped frame, and only valid during the call.
using OutputHandler = std::function<void(std::uint64_t sourceFrameReference, Status status, InfoFlags flags,
                                         const Sample* sample)>;

struct EncodeResult {
  Status status = kNoError;
  InfoFlags flags = 0;
};

class CompressionSession {
 public:
  // Invalidates.
  virtual ~CompressionSession() = default;

  virtual Status setProperty(Property key, const PropertyValue& value) = 0;
  virtual CopiedProperty copyProperty(Property key) = 0;
  // Opens the encoder with the properties set so far. Encoding without it
  // prepares on the first frame.
  virtual Status prepareToEncodeFrames() = 0;
  // Any thread, one at a time. A status other than 0, or the dropped flag,
  // means no output will follow for this frame. Presentation times must rise.
  virtual EncodeResult encodeFrame(std::shared_ptr<const video::Picture> picture, std::int64_t pts,
                                   std::int64_t duration, bool forceKeyFrame, std::uint64_t sourceFrameReference) = 0;
  // Returns once every frame submitted with a presentation time up to
  // `untilPts` (every frame, when nothing) has had its output. The wait is
  // bounded: past the session's time limit it returns kCompletionTimedOut.
  virtual Status completeFrames(std::optional<std::int64_t> untilPts) = 0;
  // Once it returns, the output handler is never called again and a call in
  // progress has finished (unless invalidate is called from inside it).
  virtual void invalidate() = 0;
};

struct SessionRequest {
  std::int32_t width = 0;
  std::int32_t height = 0;
  Codec codec = Codec::h264;
  EncoderSpecification specification;
  OutputHandler output;
};

struct CreatedSession {
  Status status = kNoError;
  std::unique_ptr<CompressionSession> session;  // may be missing even with status 0
};

class CompressionSessionFactory {
 public:
  virtual ~CompressionSessionFactory() = default;
  virtual CreatedSession create(const SessionRequest& request) = 0;
};

// A picture that this session can take: present and of the session's size
// (pictures are always NV12).
bool pictureFits(const video::Picture* picture, std::int32_t width, std::int32_t height);

// Keeps the promise of one output per accepted frame, for any backend: it
// records accepted frames by presentation time, serialises the calls of the
// output handler, lets completeFrames wait with a time limit and makes
// invalidate final.
class OutputGate {
 public:
  OutputGate(OutputHandler handler, base::Duration completeTimeLimit);
  OutputGate(const OutputGate&) = delete;
  OutputGate& operator=(const OutputGate&) = delete;

  // kInvalidSession once closed; kInvalidTimestamp when `pts` is not above
  // the last accepted one. Otherwise the frame is owed an output.
  Status accept(std::uint64_t sourceFrameReference, std::int64_t pts);
  // The output of the frame accepted with `pts`. Ignored when no such frame
  // is owed or the gate is closed.
  void deliver(std::int64_t pts, Status status, InfoFlags flags, const Sample* sample);

  Status waitForOutputs(std::optional<std::int64_t> untilPts);
  // Waits for a call of the handler in progress on another thread, even when
  // already closed, so its caller may free what the handler uses. True when
  // this call closed the gate.
  bool close();
  bool closed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::encoder
