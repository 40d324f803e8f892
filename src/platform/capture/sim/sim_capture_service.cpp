/*
 * Simulates screen capture for tests: calls are recorded, fail or lag as the test has arranged,
 * and pictures flow only when the test asks for them. The service, its streams and the posted
 * completions share one state, so an answer still waiting out its latency outlives the service. A
 * stream goes by its index in the records. Samples travel from a deliver call through each
 * matching output's serial queue to the receiver. Consent questions wait in a queue until they are
 * answered or let go. One mutex guards the shared lists, and completions and delegates are called
 * without it.
 */
#include "platform/capture/sim/sim_capture_service.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace pelorin::platform {

// The display server and the main queue are held by plain pointer and have to outlive this state's
// use of them, delayed answers included.
struct SimCaptureService::State {
  DisplayServer* displays = nullptr;
  base::MainQueue* queue = nullptr;
  std::mutex mutex;
  std::vector<ShareableWindow> windows;
  std::map<Call, std::deque<CaptureError>> failures;
  std::map<Call, base::Duration> latency;
  std::vector<StreamRecord> records;
  // Parallel to `records`: both grow together in makeStream and never shrink, so an index stays
  // good after its stream is gone.
  std::vector<std::weak_ptr<SimCaptureStream>> streams;
  // Per stream: the clock's time of its last picture, in ns.
  std::map<std::size_t, std::int64_t> lastDelivery;
  std::uint32_t nextNumber = 1;
  bool asksConsent = false;
  // When set, a question let go stays in `questions` until answerConsent reaches it, instead of
  // being cancelled at once.
  bool untilAnswered = false;
  struct Question {
    ContentFilter filter;
    ConsentCompletion completion;
    bool withdrawn = false;
  };
  std::deque<std::shared_ptr<Question>> questions;
  std::size_t withdrawn = 0;
  std::size_t adopted = 0;
  // Samples posted to an output's queue that it has not taken yet.
  std::atomic<std::size_t> inFlight{0};
  // Counts one sample until the task that carries this token has run, or
  // has been dropped by a queue that ended first.
  static std::shared_ptr<void> countInFlight(const std::shared_ptr<State>& state) {
    // The pointer is null and serves only for its deleter, which runs when the last copy goes.
    // Copying the token into a task therefore keeps the sample counted until that task is
    // destroyed.
    state->inFlight += 1;
    return std::shared_ptr<void>(nullptr, [state](void*) { state->inFlight -= 1; });
  }

  // The caller holds the mutex. Each call uses up one failure, oldest first, and an empty queue
  // means success.
  std::optional<CaptureError> takeFailure(Call call) {
    auto& pending = failures[call];
    if (pending.empty()) return std::nullopt;
    CaptureError error = pending.front();
    pending.pop_front();
    return error;
  }
  // Main thread: runs `finish` once the call's latency has passed.
  void later(Call call, std::function<void()> finish) {
    base::Duration delay{};
    {
      std::lock_guard lock(mutex);
      if (auto found = latency.find(call); found != latency.end()) delay = found->second;
    }
    // Posted without the lock. A call with no latency set still goes through the queue, with a
    // zero delay.
    queue->postAfter(delay, std::move(finish));
  }
};

// Has to be owned by a shared_ptr, since `deliver` hands out weak references to it.
class SimCaptureStream final : public CaptureStream, public std::enable_shared_from_this<SimCaptureStream> {
 public:
  using Call = SimCaptureService::Call;

  SimCaptureStream(std::shared_ptr<SimCaptureService::State> state, std::size_t index,
                   std::weak_ptr<StreamDelegate> delegate)
      : state_(std::move(state)), index_(index), delegate_(std::move(delegate)) {}

  // Takes the state's mutex, which is not recursive: a thread that holds it must not drop the last
  // reference to a stream.
  ~SimCaptureStream() override {
    std::lock_guard lock(state_->mutex);
    state_->records[index_].released = true;
    state_->records[index_].running = false;
  }

  void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, base::SerialQueue& queue) override {
    std::lock_guard lock(state_->mutex);
    // Thrown before anything is added, so a refused output is neither recorded nor sent samples.
    if (auto failure = state_->takeFailure(Call::addOutput)) throw *failure;
    outputs_.push_back({std::move(output), type, &queue});
    state_->records[index_].outputs.push_back(type);
  }

  void startCapture(Completion completion) override {
    // The failure is taken when the call is made, not when it completes, so failures follow the
    // order of the calls even if their latencies differ.
    const std::optional<CaptureError> failure = count(Call::start, &Record::starts);
    state_->later(Call::start, [state = state_, index = index_, failure, completion = std::move(completion)] {
      if (!failure) {
        std::lock_guard lock(state->mutex);
        // The stream may have been destroyed during the latency, and its record must not go back
        // to running then.
        if (!state->records[index].released) state->records[index].running = true;
      }
      completion(failure);
    });
  }

  void stopCapture(Completion completion) override {
    const std::optional<CaptureError> failure = count(Call::stop, &Record::stops);
    state_->later(Call::stop, [state = state_, index = index_, failure, completion = std::move(completion)] {
      {
        std::lock_guard lock(state->mutex);
        // Done for a failed stop too: the error is reported, but no more pictures come.
        state->records[index].running = false;
      }
      completion(failure);
    });
  }

  void updateConfiguration(const StreamConfiguration& configuration, Completion completion) override {
    const std::optional<CaptureError> failure = count(Call::update, &Record::updates);
    // Recorded at once, before the latency: the next deliverFrames uses the new size and interval
    // even while the completion is pending. A failed update keeps the old configuration.
    if (!failure) {
      std::lock_guard lock(state_->mutex);
      state_->records[index_].configuration = configuration;
    }
    state_->later(Call::update, [failure, completion = std::move(completion)] { completion(failure); });
  }

  // Under the state's lock.
  void deliver(const CaptureSample& sample, StreamOutputType type = StreamOutputType::screen) {
    for (const Output& output : outputs_) {
      if (output.type != type) continue;
      auto counted = SimCaptureService::State::countInFlight(state_);
      // The task holds weak references, so a stream or output released before its turn gets
      // nothing and is not kept alive by queued samples.
      output.queue->async([counted, self = weak_from_this(), target = output.output, sample, type] {
        auto stream = self.lock();
        auto receiver = target.lock();
        if (stream && receiver) receiver->didOutputSample(*stream, sample, type);
      });
    }
  }

  std::weak_ptr<StreamDelegate> delegate() const { return delegate_; }

 private:
  using Record = SimCaptureService::StreamRecord;

  // Counts the call and takes the failure set for it, if any.
  std::optional<CaptureError> count(Call call, int Record::*counter) {
    std::lock_guard lock(state_->mutex);
    // Counted before the failure is looked up, so a failed start is still one start in the record.
    state_->records[index_].*counter += 1;
    return state_->takeFailure(call);
  }

  struct Output {
    std::weak_ptr<StreamOutput> output;
    StreamOutputType type;
    base::SerialQueue* queue;
  };

  std::shared_ptr<SimCaptureService::State> state_;
  std::size_t index_;
  std::weak_ptr<StreamDelegate> delegate_;
  std::vector<Output> outputs_;
};

SimCaptureService::SimCaptureService(DisplayServer& displays, base::MainQueue& queue)
    : state_(std::make_shared<State>()) {
  state_->displays = &displays;
  state_->queue = &queue;
}

SimCaptureService::~SimCaptureService() = default;

void SimCaptureService::shareableContent(bool /*excludingDesktopWindows*/, bool onScreenWindowsOnly,
                                         std::function<void(ContentResult)> completion) {
  std::optional<CaptureError> failure;
  ShareableContent content;
  {
    // Failure and windows are fixed at the time of the call; a window set during the latency is
    // not in this answer.
    std::lock_guard lock(state_->mutex);
    failure = state_->takeFailure(Call::content);
    for (const ShareableWindow& window : state_->windows) {
      if (!onScreenWindowsOnly || window.onScreen) content.windows.push_back(window);
    }
  }
  // The display list as it is when the answer comes.
  state_->later(Call::content, [state = state_, failure, content, completion = std::move(completion)]() mutable {
    if (failure) {
      completion(*failure);
      return;
    }
    // A display list that cannot be read counts as empty, and the answer is then still a success
    // with the windows alone.
    for (DisplayId id : state->displays->onlineDisplays().value_or(std::vector<DisplayId>{})) {
      auto info = state->displays->display(id);
      if (!info || !info->active) continue;
      content.displays.push_back({id, info->uuid,
                                  {static_cast<int>(info->bounds.x), static_cast<int>(info->bounds.y),
                                   static_cast<int>(info->bounds.width), static_cast<int>(info->bounds.height)}});
    }
    completion(std::move(content));
  });
}

std::shared_ptr<CaptureStream> SimCaptureService::makeStream(const ContentFilter& filter,
                                                             const StreamConfiguration& configuration,
                                                             std::weak_ptr<StreamDelegate> delegate) {
  std::lock_guard lock(state_->mutex);
  // Thrown before a record exists, so a failed make uses up no index.
  if (auto failure = state_->takeFailure(Call::makeStream)) throw *failure;
  // Taken under the same lock as both push_backs, which keeps `records` and `streams` in step.
  const std::size_t index = state_->records.size();
  state_->records.push_back({filter, configuration, {}, false, false, 0, 0, 0});
  auto stream = std::make_shared<SimCaptureStream>(state_, index, std::move(delegate));
  state_->streams.push_back(stream);
  return stream;
}

namespace {
// Its lifetime is the question's: destroying it withdraws the question, and does nothing once that
// has been answered.
class SimConsentRequest final : public ConsentRequest {
 public:
  explicit SimConsentRequest(std::function<void()> letGo) : letGo_(std::move(letGo)) {}
  ~SimConsentRequest() override { letGo_(); }

 private:
  std::function<void()> letGo_;
};
}  // namespace

std::shared_ptr<ConsentRequest> SimCaptureService::askConsent(const ContentFilter& filter,
                                                              ConsentCompletion completion) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->asksConsent) {
      // A question let go but still open is asked again: its answer is this one's.
      auto open = std::find_if(state_->questions.begin(), state_->questions.end(), [&](const auto& question) {
        return question->withdrawn && question->filter == filter;
      });
      std::shared_ptr<State::Question> question;
      if (open != state_->questions.end()) {
        question = *open;
        question->withdrawn = false;
        ++state_->adopted;
      } else {
        question = std::make_shared<State::Question>();
        question->filter = filter;
        state_->questions.push_back(question);
      }
      // For a question taken over, this replaces the completion of the request that was let go,
      // which is then not called.
      question->completion = std::move(completion);
      // Weak, because the queue owns the question: once answered and popped, it is not kept alive
      // by the request.
      std::weak_ptr<State::Question> weak = question;
      // Withdrawn, a question answers as a portal does: cancelled.
      return std::make_shared<SimConsentRequest>([state = state_, weak] {
        auto held = weak.lock();
        if (!held) return;
        ConsentCompletion completion;
        {
          std::lock_guard lock(state->mutex);
          auto found = std::find(state->questions.begin(), state->questions.end(), held);
          // Not in the queue any more means that answerConsent has taken it and gives the answer
          // itself.
          if (found == state->questions.end()) return;
          ++state->withdrawn;
          if (state->untilAnswered) {
            held->withdrawn = true;
            return;
          }
          state->questions.erase(found);
          completion = std::move(held->completion);
        }
        // Called without the lock, so that the completion may call back into the service.
        completion(CaptureError::of(kCaptureUserStopped));
      });
    }
  }
  // Reached when no simulated consent is wanted; the base class then answers, outside the lock.
  return CaptureService::askConsent(filter, std::move(completion));
}

void SimCaptureService::asksConsent(bool asks, bool untilAnswered) {
  std::lock_guard lock(state_->mutex);
  state_->asksConsent = asks;
  state_->untilAnswered = untilAnswered;
}

std::size_t SimCaptureService::consentsOpen() const {
  std::lock_guard lock(state_->mutex);
  return state_->questions.size();
}

std::size_t SimCaptureService::consentsWithdrawn() const {
  std::lock_guard lock(state_->mutex);
  return state_->withdrawn;
}

std::size_t SimCaptureService::consentsAskedAgain() const {
  std::lock_guard lock(state_->mutex);
  return state_->adopted;
}

void SimCaptureService::answerConsent(std::optional<CaptureError> refusal) {
  std::shared_ptr<State::Question> question;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->questions.empty()) return;
    // Oldest first. Popped under the lock, so that a request let go from here on finds nothing to
    // withdraw.
    question = state_->questions.front();
    state_->questions.pop_front();
  }
  // A question let go ends as cancelled, whatever the answer.
  if (question->withdrawn) refusal = CaptureError::of(kCaptureUserStopped);
  question->completion(std::move(refusal));
}

void SimCaptureService::setWindows(std::vector<ShareableWindow> windows) {
  std::lock_guard lock(state_->mutex);
  state_->windows = std::move(windows);
}

void SimCaptureService::failNext(Call call, CaptureError error) {
  std::lock_guard lock(state_->mutex);
  // Failures add up: two set for `start` fail the next two starts, and the third succeeds.
  state_->failures[call].push_back(std::move(error));
}

void SimCaptureService::setLatency(Call call, base::Duration latency) {
  std::lock_guard lock(state_->mutex);
  state_->latency[call] = latency;
}

std::size_t SimCaptureService::streamCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->records.size();
}

SimCaptureService::StreamRecord SimCaptureService::record(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  // An index that was never given out throws std::out_of_range.
  return state_->records.at(index);
}

std::vector<std::size_t> SimCaptureService::running() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < state_->records.size(); ++i) {
    if (state_->records[i].running) indices.push_back(i);
  }
  return indices;
}

std::shared_ptr<CaptureStream> SimCaptureService::stream(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  // Null once the stream has been released, while its record stays readable.
  return state_->streams.at(index).lock();
}

void SimCaptureService::deliverFrames() {
  // One time for the whole round, so all streams served by this call carry the same timestamp.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(state_->queue->now().time_since_epoch());
  // Released after the lock: a stream's last release takes the lock.
  std::vector<std::shared_ptr<SimCaptureStream>> kept;
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->records.size(); ++i) {
    auto stream = state_->streams[i].lock();
    if (!stream || !state_->records[i].running) continue;
    kept.push_back(stream);
    const StreamConfiguration& configuration = state_->records[i].configuration;
    // The minimum frame interval as configured now, also on a running stream.
    const base::MediaTime interval = configuration.minimumFrameInterval.rescaled(base::MediaTime::kNanoseconds);
    // With an interval of 16666666 ns and the last picture at 0, a call at 10 ms is skipped and
    // one at 20 ms delivers. The first picture of a stream never waits, and an invalid interval
    // sets no limit.
    if (auto last = state_->lastDelivery.find(i); last != state_->lastDelivery.end() && interval.valid &&
                                                   now.count() - last->second < interval.value) {
      continue;
    }
    // Takes the present time, not the last plus the interval, so missed pictures are not made up
    // for later.
    state_->lastDelivery[i] = now.count();
    std::shared_ptr<video::Picture> picture =
        video::Picture::make(std::max(configuration.width, 16), std::max(configuration.height, 16));
    if (!picture) continue;
    // Shared by all streams: two running streams get 1 and 2 in the first round, 3 and 4 in the
    // next.
    const std::uint32_t number = state_->nextNumber++;
    // A moving picture: the brightness changes with the number, which also
    // stands in the first four luma bytes.
    picture->fillBlack();
    // Fills the first luma row alone, with values from 16 to 215: number 201 gives 17. It has to
    // come before the number is written, which it would overwrite.
    std::memset(picture->plane(0), 16 + static_cast<int>(number % 200), picture->planeWidthBytes(0));
    std::memcpy(picture->plane(0), &number, sizeof number);
    picture->attachments = {1, 1, 1};
    CaptureSample sample{true, FrameStatus::complete, std::move(picture), base::MediaTime::fromNanoseconds(now.count())};
    stream->deliver(sample);
  }
}

void SimCaptureService::deliverSound(const CaptureSample& sample) {
  std::vector<std::shared_ptr<SimCaptureStream>> kept;
  std::lock_guard lock(state_->mutex);
  for (std::size_t i = 0; i < state_->records.size(); ++i) {
    auto stream = state_->streams[i].lock();
    // Sound has no minimum interval: each call reaches every running stream that captures audio,
    // with the sample as given.
    if (!stream || !state_->records[i].running || !state_->records[i].configuration.capturesAudio) continue;
    kept.push_back(stream);
    stream->deliver(sample, StreamOutputType::audio);
  }
}

void SimCaptureService::stopByItself(std::size_t index, const CaptureError& error) {
  std::shared_ptr<SimCaptureStream> stream;
  {
    std::lock_guard lock(state_->mutex);
    stream = state_->streams.at(index).lock();
    state_->records.at(index).running = false;
  }
  if (!stream) return;
  // The delegate is told without the lock, so it may call the stream or the service from there.
  // The local reference keeps the stream alive meanwhile.
  if (auto delegate = stream->delegate().lock()) delegate->didStopWithError(*stream, error);
}

// Atomic, because the count falls on the output queues' threads without the state's mutex.
std::size_t SimCaptureService::deliveriesInFlight() const { return state_->inFlight.load(); }

std::uint32_t SimCaptureService::pictureNumber(const video::Picture& picture) {
  std::uint32_t number = 0;
  // Reads back the bytes deliverFrames copied in, in the same byte order; memcpy needs no
  // alignment of the plane.
  std::memcpy(&number, picture.plane(0), sizeof number);
  return number;
}

}  // namespace pelorin::platform
