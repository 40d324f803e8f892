/*
 * A scripted encoder for tests that makes up its samples instead of compressing pictures. The
 * factory and its sessions share one state: scripts that decide how calls are answered, and a
 * journal of what was called. An accepted frame takes the next script to the session's own queue,
 * where it ends as a sample, a failure, a drop or a stall that waits for releaseStalls(). Where
 * the shared mutex and a session's mutex are held together, the shared one is taken first; keep
 * that order to avoid a deadlock.
 */
#include "platform/encoder/sim/sim_compression_session.h"

#include <algorithm>
#include <atomic>

#include "base/serial_queue.h"

namespace pelorin::encoder::sim {

struct Core;

// Each Core holds a strong reference to this, so sessions may outlive the factory. Create and
// frame scripts are used up from the front, while the statuses and copies set per property stay in
// force.
struct SimEncoderFactory::Shared {
  base::Duration completeTimeLimit;
  mutable std::mutex mutex;
  std::deque<CreateScript> creates;
  std::map<Property, Status> propertyStatuses;
  std::map<Property, CopiedProperty> copies;
  Status prepareStatus = kNoError;
  std::deque<FrameScript> frames;
  std::function<void(Sample&)> sampleEditor;
  Journal journal;
  // Weak, so that the factory can reach the live sessions without keeping them alive.
  std::vector<std::weak_ptr<Core>> sessions;
  // Frames accepted whose answer has not been handed out yet; a stalled one
  // leaves the count when it stalls and is counted again once released.
  std::atomic<std::size_t> inFlight{0};
  // Counts until the task that carries this token has run, or has been
  // dropped by a session's queue that ended first.
  static std::shared_ptr<void> countInFlight(const std::shared_ptr<Shared>& shared) {
    shared->inFlight += 1;
    // A shared_ptr runs its deleter even for a null pointer, once the last copy is gone. The count
    // therefore falls when the task is destroyed, whether or not it ran.
    return std::shared_ptr<void>(nullptr, [shared](void*) { shared->inFlight -= 1; });
  }
};

namespace {

std::shared_ptr<const FormatDescription> formatFor(Codec codec) {
  auto format = std::make_shared<FormatDescription>();
  if (codec == Codec::hevc) {
    format->subtype = MediaSubtype::hvc1;
    format->parameterSets = {{0x40, 0x01, 0x0c}, {0x42, 0x01, 0x01}, {0x44, 0x01, 0xc1}};
  } else {
    format->parameterSets = {{0x67, 0x42, 0xc0, 0x1f}, {0x68, 0xce, 0x3c, 0x80}};
  }
  return format;
}

// One NAL unit (IDR or trailing picture) carrying the frame's reference.
Bytes sampleData(Codec codec, bool key, std::uint64_t reference) {
  // The result is a 4-byte length, the NAL header and the reference as 8 big-endian bytes, so a
  // test can tell which frame a sample belongs to.
  Bytes nal;
  if (codec == Codec::hevc) {
    // The HEVC type sits one bit up in the first header byte: 19 becomes 0x26, 1 becomes 0x02.
    nal = {static_cast<std::uint8_t>((key ? 19 : 1) << 1), 0x01};
  } else {
    nal = {static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
  }
  for (int shift = 56; shift >= 0; shift -= 8) nal.push_back(static_cast<std::uint8_t>(reference >> shift));
  // Room for all first: GCC 12 takes the growth of a 4-byte vector for an
  // out-of-bounds copy.
  Bytes data;
  data.reserve(4 + nal.size());
  // The unit is 9 bytes long for H.264 and 10 for HEVC, so the length fits the last byte and the
  // other three are zero.
  for (std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}, static_cast<std::uint8_t>(nal.size())}) {
    data.push_back(byte);
  }
  data.insert(data.end(), nal.begin(), nal.end());
  return data;
}

}  // namespace

struct Core {
  // The gate's limit is read through this->shared because the parameter of that name has been
  // moved from by then. This relies on `shared` being declared before `gate`.
  Core(std::shared_ptr<SimEncoderFactory::Shared> shared, const SessionRequest& request)
      : shared(std::move(shared)),
        request(request),
        format(formatFor(request.codec)),
        gate(request.output, this->shared->completeTimeLimit),
        queue("sim.encoder") {}

  void deliverSample(const SubmittedFrame& frame, bool key) {
    Sample sample;
    sample.format = format;
    sample.data = sampleData(request.codec, key, frame.reference);
    sample.notSync = !key;
    sample.pts = frame.pts;
    sample.duration = frame.duration;
    // The editor is copied out and called without the lock, so it may itself call the factory.
    std::function<void(Sample&)> editor;
    {
      std::lock_guard lock(shared->mutex);
      editor = shared->sampleEditor;
    }
    if (editor) editor(sample);
    gate.deliver(frame.pts, kNoError, kAsynchronous, &sample);
  }

  std::shared_ptr<SimEncoderFactory::Shared> shared;
  SessionRequest request;
  std::shared_ptr<const FormatDescription> format;
  OutputGate gate;
  std::mutex mutex;
  std::map<Property, PropertyValue> values;
  std::vector<std::pair<SubmittedFrame, bool>> stalled;  // with its key decision
  // Makes the first accepted frame a key frame even if none was asked for.
  bool first = true;
  base::SerialQueue queue;  // last: its thread ends before the rest goes
};

namespace {

class SimCompressionSession final : public CompressionSession {
 public:
  explicit SimCompressionSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~SimCompressionSession() override { invalidate(); }

  // The journal records the attempt before the answer is known, so refused values show up too. A
  // scripted error wins over the read-only rule, but a scripted success does not lift it.
  Status setProperty(Property key, const PropertyValue& value) override {
    std::lock_guard lock(core_->shared->mutex);
    core_->shared->journal.properties.emplace_back(key, value);
    auto scripted = core_->shared->propertyStatuses.find(key);
    Status status = scripted == core_->shared->propertyStatuses.end() ? kNoError : scripted->second;
    if (status == kNoError && key == Property::usingHardwareAcceleratedVideoEncoder) status = kPropertyReadOnly;
    if (status == kNoError) {
      std::lock_guard values(core_->mutex);
      core_->values[key] = value;
    }
    return status;
  }

  // A scripted answer comes first, then the fixed hardware flag, then the value last stored.
  CopiedProperty copyProperty(Property key) override {
    {
      std::lock_guard lock(core_->shared->mutex);
      auto scripted = core_->shared->copies.find(key);
      if (scripted != core_->shared->copies.end()) return scripted->second;
    }
    if (key == Property::usingHardwareAcceleratedVideoEncoder) return {kNoError, PropertyValue(false)};
    std::lock_guard values(core_->mutex);
    auto value = core_->values.find(key);
    if (value == core_->values.end()) return {};
    return {kNoError, value->second};
  }

  Status prepareToEncodeFrames() override {
    std::lock_guard lock(core_->shared->mutex);
    ++core_->shared->journal.prepares;
    return core_->shared->prepareStatus;
  }

  EncodeResult encodeFrame(std::shared_ptr<const video::Picture> picture, std::int64_t pts, std::int64_t duration,
                           bool forceKeyFrame, std::uint64_t sourceFrameReference) override {
    if (core_->gate.closed()) return {kInvalidSession, 0};
    if (!pictureFits(picture.get(), core_->request.width, core_->request.height)) return {kParameterError, 0};
    FrameScript script;
    {
      std::lock_guard lock(core_->shared->mutex);
      // A script is used up only by a frame that passed the two checks above, and also when the
      // script then refuses that frame. With none left, the default FrameScript applies.
      if (!core_->shared->frames.empty()) {
        script = core_->shared->frames.front();
        core_->shared->frames.pop_front();
      }
    }
    if (script.encodeStatus != kNoError) return {script.encodeStatus, 0};
    // A drop reported by the call itself: the gate never learns of the frame, no output follows
    // and the journal does not list it.
    if (script.encodeFlags & kFrameDropped) return {kNoError, script.encodeFlags};
    if (Status status = core_->gate.accept(sourceFrameReference, pts); status != kNoError) return {status, 0};

    SubmittedFrame frame{sourceFrameReference, pts, duration, forceKeyFrame, picture->surfaceID()};
    std::weak_ptr<Core> weak = core_;
    // Counted before the task is queued, so framesInFlight() cannot miss a frame that is already
    // waiting.
    auto counted = SimEncoderFactory::Shared::countInFlight(core_->shared);
    // Held until the journal entry is written. A sample task that starts early waits for this lock
    // in deliverSample(), so its output cannot come before the entry.
    std::lock_guard lock(core_->shared->mutex);
    bool key = false;
    {
      std::lock_guard state(core_->mutex);
      // Decided at submission, so the key frame follows the order of the calls, even if the frame
      // stalls and is delivered late.
      key = forceKeyFrame || core_->first;
      core_->first = false;
    }
    // Queued before the journal shows the frame: a test that saw it there and
    // then releases the stalls releases this one too.
    core_->queue.async([weak, counted, frame, key, script] {
      answer(weak.lock(), frame, key, script);
    });
    core_->shared->journal.frames.push_back(frame);
    return {kNoError, kAsynchronous};
  }

  // On the session's thread: what the script made of the frame.
  static void answer(const std::shared_ptr<Core>& core, const SubmittedFrame& frame, bool key,
                     const FrameScript& script) {
    // The session went away while the frame was queued; there is nobody left to answer.
    if (!core) return;
    switch (script.outcome) {
      case Outcome::sample:
        core->deliverSample(frame, key);
        break;
      case Outcome::failure:
        core->gate.deliver(frame.pts, script.outputStatus, kAsynchronous, nullptr);
        break;
      case Outcome::dropped:
        core->gate.deliver(frame.pts, kNoError, kAsynchronous | kFrameDropped, nullptr);
        break;
      case Outcome::lostSample:
        // Success with neither a sample nor the dropped flag, to test how a caller handles an
        // output that contradicts itself.
        core->gate.deliver(frame.pts, kNoError, kAsynchronous, nullptr);
        break;
      case Outcome::stall: {
        std::lock_guard lock(core->mutex);
        // The gate is not told, so the frame stays unanswered until releaseStalls() delivers it.
        core->stalled.emplace_back(frame, key);
        break;
      }
    }
  }

  Status completeFrames(std::optional<std::int64_t> untilPts) override {
    {
      // Recorded before the wait, so a test can see the call while it blocks. The lock must be
      // gone by then, because delivering a sample needs it on the session's thread.
      std::lock_guard lock(core_->shared->mutex);
      core_->shared->journal.completions.push_back(untilPts);
    }
    return core_->gate.waitForOutputs(untilPts);
  }

  void invalidate() override {
    // The destructor calls this as well; an invalidation is counted only when close() reports
    // true.
    if (!core_->gate.close()) return;
    std::lock_guard lock(core_->shared->mutex);
    ++core_->shared->journal.invalidations;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

SimEncoderFactory::SimEncoderFactory(base::Duration completeTimeLimit) : shared_(std::make_shared<Shared>()) {
  shared_->completeTimeLimit = completeTimeLimit;
}

SimEncoderFactory::~SimEncoderFactory() = default;

CreatedSession SimEncoderFactory::create(const SessionRequest& request) {
  CreateScript script;
  {
    std::lock_guard lock(shared_->mutex);
    SessionRequest recorded = request;
    // The journal keeps the request without its output callback, so it does not hold on to what
    // the callback captured.
    recorded.output = nullptr;
    shared_->journal.creates.push_back(recorded);
    if (!shared_->creates.empty()) {
      script = shared_->creates.front();
      shared_->creates.pop_front();
    }
  }
  // A script can also report success without a session, so that callers can be tested against
  // that.
  if (script.status != kNoError || script.withoutSession) return {script.status, nullptr};
  auto core = std::make_shared<Core>(shared_, request);
  {
    std::lock_guard lock(shared_->mutex);
    // Ended sessions are cleared out here, which keeps the list from growing with every create.
    std::erase_if(shared_->sessions, [](const std::weak_ptr<Core>& session) { return session.expired(); });
    shared_->sessions.push_back(core);
  }
  return {kNoError, std::make_unique<SimCompressionSession>(std::move(core))};
}

// Replaces the answers not yet used instead of adding to them.
void SimEncoderFactory::scriptCreates(std::vector<CreateScript> answers) {
  std::lock_guard lock(shared_->mutex);
  shared_->creates.assign(answers.begin(), answers.end());
}

void SimEncoderFactory::scriptProperty(Property key, Status status) {
  std::lock_guard lock(shared_->mutex);
  shared_->propertyStatuses[key] = status;
}

void SimEncoderFactory::scriptCopy(Property key, CopiedProperty answer) {
  std::lock_guard lock(shared_->mutex);
  shared_->copies[key] = std::move(answer);
}

void SimEncoderFactory::scriptPrepare(Status status) {
  std::lock_guard lock(shared_->mutex);
  shared_->prepareStatus = status;
}

// All sessions draw from this one list, in the order of their frame calls.
void SimEncoderFactory::scriptFrames(std::vector<FrameScript> frames) {
  std::lock_guard lock(shared_->mutex);
  shared_->frames.assign(frames.begin(), frames.end());
}

std::size_t SimEncoderFactory::framesInFlight() const { return shared_->inFlight.load(); }

void SimEncoderFactory::setSampleEditor(std::function<void(Sample&)> editor) {
  std::lock_guard lock(shared_->mutex);
  shared_->sampleEditor = std::move(editor);
}

void SimEncoderFactory::releaseStalls() {
  // Strong references are gathered under the lock and used after it is released, so no session can
  // end, or be destroyed under the lock, in between.
  std::vector<std::shared_ptr<Core>> live;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& weak : shared_->sessions) {
      if (auto core = weak.lock()) live.push_back(std::move(core));
    }
  }
  for (auto& core : live) {
    // Behind the frames already queued, so every frame submitted so far counts.
    std::weak_ptr<Core> weak = core;
    core->queue.async([weak, counted = Shared::countInFlight(shared_)] {
      auto alive = weak.lock();
      if (!alive) return;
      std::vector<std::pair<SubmittedFrame, bool>> stalled;
      {
        std::lock_guard lock(alive->mutex);
        // Taken out under the lock but delivered without it, since delivery runs the sample editor
        // and the gate. Frames that stall later wait for the next release.
        stalled.swap(alive->stalled);
      }
      for (const auto& [frame, key] : stalled) alive->deliverSample(frame, key);
    });
  }
}

Journal SimEncoderFactory::journal() const {
  // Returns a copy, so the caller can read it while sessions go on recording.
  std::lock_guard lock(shared_->mutex);
  return shared_->journal;
}

}  // namespace pelorin::encoder::sim
