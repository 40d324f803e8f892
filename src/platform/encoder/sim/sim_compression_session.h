#pragma once
// A scripted compression service for tests: each create, property, prepare
// and frame answers what the test scripted (success by default), and every
// call is written down. Outputs come on the session's own thread, like a
// real encoder's. Samples are tiny but well formed: one NAL unit behind a
// 4-byte length, parameter sets on key frames' formats.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/encoder/compression_session.h"

namespace pelorin::encoder::sim {

struct CreateScript {
  Status status = kNoError;
  bool withoutSession = false;  // status as scripted, but no session handed out
};

// What becomes of one submitted frame.
enum class Outcome {
  sample,      // a good sample
  failure,     // output with `outputStatus` and no sample
  dropped,     // output with status 0, the dropped flag and no sample
  lostSample,  // output with status 0 but no sample
  stall,       // no output until releaseStalls()
};

struct FrameScript {
  Status encodeStatus = kNoError;  // what encodeFrame returns; no output when not 0
  InfoFlags encodeFlags = 0;       // kFrameDropped: dropped at once, no output
  Outcome outcome = Outcome::sample;
  Status outputStatus = kEncoderMalfunction;
};

struct SubmittedFrame {
  std::uint64_t reference = 0;
  std::int64_t pts = 0;
  std::int64_t duration = 0;
  bool forceKeyFrame = false;
  std::uint32_t surfaceID = 0;
};

struct Journal {
  std::vector<SessionRequest> creates;  // output handlers left out
  std::vector<std::pair<Property, PropertyValue>> properties;
  int prepares = 0;
  std::vector<SubmittedFrame> frames;  // accepted ones
  std::vector<std::optional<std::int64_t>> completions;
  int invalidations = 0;
};

class SimEncoderFactory final : public CompressionSessionFactory {
 public:
  explicit SimEncoderFactory(base::Duration completeTimeLimit = std::chrono::seconds(1));
  ~SimEncoderFactory() override;

  CreatedSession create(const SessionRequest& request) override;

  // One entry per create call, in order; calls past the list succeed.
  void scriptCreates(std::vector<CreateScript> answers);
  // Every set of `key` answers `status`.
  void scriptProperty(Property key, Status status);
  // What copying `key` gives; unscripted: the last value set, the hardware
  // flag reading false.
  void scriptCopy(Property key, CopiedProperty answer);
  void scriptPrepare(Status status);
  // One entry per encode call across all sessions, in order; calls past the
  // list give good samples.
  void scriptFrames(std::vector<FrameScript> frames);
  // Changes each good sample before it is delivered (formats, attachments…).
  void setSampleEditor(std::function<void(Sample&)> editor);
  // Stalled frames of every live session, submitted before this call, get
  // their good samples (on the sessions' threads).
  void releaseStalls();

  Journal journal() const;
  // Frames of every session accepted and not yet answered on the sessions'
  // threads (stalled ones count again once released): tests wait for none
  // before moving the clock.
  std::size_t framesInFlight() const;

  struct Shared;  // shared with the sessions

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace pelorin::encoder::sim
