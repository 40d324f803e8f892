/*
 * Runs the platform streams of one cast, one per visible tile, and places their pictures with a
 * compositor when there are two tiles or more. Stream records and the counters lifecycle_ and
 * streamEpoch_ belong to the main thread; the pacer, compositor and encoder belong to the capture
 * queue; state_ is shared under stateLock_. Platform callbacks reach the capture through a Link
 * that the destructor detaches. Start, resume and restart can be overtaken while they wait, so
 * they compare the counters afterwards. A stop empties the records first and ends the encoder
 * last, on the capture queue.
 */
#include "capture/screen_capture.h"

#include "capture/screen_capture_link.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "base/environment.h"
#include "base/log.h"
#include "cast/cast_discovery.h"
#include "cast/cast_error.h"
#include "base/localized.h"

namespace pelorin {

using platform::CaptureError;
using platform::CaptureSample;
using platform::CaptureStream;
using platform::ContentFilter;
using platform::StreamConfiguration;
using platform::StreamOutputType;
using namespace std::chrono_literals;

// A stream's screen output: a tile's (with its index) or the capture's own.
class ScreenCapture::SampleOutput final : public platform::StreamOutput {
 public:
  SampleOutput(std::weak_ptr<Link> capture, std::optional<std::size_t> index)
      : capture_(std::move(capture)), index_(index) {}
  void didOutputSample(CaptureStream&, const CaptureSample& sample, StreamOutputType type) override {
    auto link = capture_.lock();
    if (!link) return;
    if (type == StreamOutputType::screen) {
      link->deliver(index_, sample);
    } else if (type == StreamOutputType::audio && !index_) {
      // Sound is registered on ownOutput_ even when the stream is a tile's, so an output with an
      // index has none to pass on. The capture may already be out of reach here, hence the null
      // test.
      if (ScreenCapture* capture = link->sound()) capture->takeAudio(sample);
    }
  }

 private:
  std::weak_ptr<Link> capture_;
  std::optional<std::size_t> index_;
};

// One per platform stream; it lives exactly as long as the stream pointer the
// capture holds, and hands stop events to the main thread.
class ScreenCapture::StreamWatcher final : public platform::StreamDelegate {
 public:
  StreamWatcher(std::weak_ptr<Link> capture, base::MainQueue* queue) : capture_(std::move(capture)), queue_(queue) {}
  void didStopWithError(CaptureStream&, const CaptureError& error) override {
    Link::postStop(queue_, capture_, stream, error);
  }
  // Set by makeStream once the stream exists, since the platform wants the delegate first. Weak
  // because the stream pointer owns this watcher: a strong one would keep both alive for good.
  std::weak_ptr<CaptureStream> stream;

 private:
  std::weak_ptr<Link> capture_;
  base::MainQueue* queue_;
};

namespace {

// Cuts toward zero: 959.5 gives 959. The value must fit in 64 bits.
std::int64_t truncated(double value) { return static_cast<std::int64_t>(value); }

}  // namespace

ScreenCapture::ScreenCapture(Wiring wiring) : ScreenCapture(std::move(wiring), base::processEnvironment()) {}

// Environment switches are read once, here. Admission control is on unless its variable is exactly
// "0"; the plain encoder and the stream-only sound are off unless theirs is exactly "1".
ScreenCapture::ScreenCapture(Wiring wiring, std::map<std::string, std::string> environment)
    : mainQueue_(wiring.mainQueue),
      service_(std::move(wiring.service)),
      uptime_(std::move(wiring.uptime)),
      makeScaler_(std::move(wiring.makeScaler)),
      encoderFactory_(std::move(wiring.encoderFactory)),
      plainEncoder_(environment.contains("ORVANTA_PLAIN_ENCODER") && environment.at("ORVANTA_PLAIN_ENCODER") == "1"),
      resendsAdvance_(advancesEveryResend(environment)),
      bundleIdentifier_(wiring.bundleIdentifier ? std::move(wiring.bundleIdentifier) : defaultBundleIdentifier()),
      labFolder_(std::move(wiring.labFolder)),
      labAdmissionControl_(!(environment.contains("PELORIN_LAB_ADMISSION_CONTROL") &&
                             environment.at("PELORIN_LAB_ADMISSION_CONTROL") == "0")),
      streamSoundOnly_(environment.contains("ORVANTA_SCK_AUDIO") && environment.at("ORVANTA_SCK_AUDIO") == "1"),
      audioSystem_(std::move(wiring.audioSystem)),
      soundDiagnostics_(wiring.soundDiagnostics),
      link_(std::make_shared<Link>()),
      cursor_(CursorOverlay::make({wiring.pointer, wiring.displays, wiring.mainQueue, uptime_})),
      pointerAvailable_(wiring.pointer != nullptr) {
  link_->onSample = std::move(wiring.onSample);
  link_->capture = this;
  link_->frames = this;
  // postMain and postError copy this weak pointer, which the destructor leaves alone while it
  // resets link_; what they post does not keep the link alive.
  weakLink_ = link_;
  ownOutput_ = std::make_shared<SampleOutput>(link_, std::nullopt);
  // The audio queue first, as the sound path expects.
  audioQueue_ = std::make_unique<base::SerialQueue>("app.pelorin.capture.audio");
  queue_ = wiring.virtualClock
               ? std::make_unique<base::SerialQueue>("app.pelorin.capture", base::SerialQueue::VirtualClock{})
               : std::make_unique<base::SerialQueue>("app.pelorin.capture");
  // Without converters there is no audio encoder, and startBody then skips the codec setup.
  if (wiring.audioConverters) audioEncoder_ = std::make_unique<AudioEncoder>(std::move(wiring.audioConverters));
}

ScreenCapture::~ScreenCapture() {
  // The order below matters: sources of new work stop first, then the link is cut, then the queues
  // end, and only then do the objects those queues used go away.
  lifecycle_ += 1;
  stopCursorFollowing();
  stopLabLiveTuning();
  // First: once it has stopped, the tap calls nothing of ours.
  if (auto tap = std::move(audioTap_)) tap->stop();
  {
    // Callers on other threads (the encoder's, the sender's) arm no timer
    // and hand nothing on from here.
    std::lock_guard lock(stateLock_);
    state_.running = false;
    state_.encoderEpoch += 1;
  }
  // Waiting tasks are dropped at their next resumption; samples and stop
  // events stop here.
  link_->detach();
  link_.reset();
  // Waiting work may still hold a stream until it is dropped: ask each to
  // stop now rather than when the last holder lets go.
  for (const Record& record : streams_) {
    // Moving the stream out empties the record, which a suspended task may share, and keeps the
    // stream alive through the call.
    if (auto stream = std::move(record->stream)) stream->stopCapture([](std::optional<CaptureError>) {});
  }
  streams_.clear();
  // A task that found the capture alive just before may still be running on
  // the capture queue, and it may post to that queue: let it end while the
  // queue is still in place (what is queued behind it finds the capture gone).
  if (!queue_->isCurrent()) queue_->sync([] {});
  // Ends the queues after what they hold, so nothing runs beside what follows.
  queue_.reset();
  audioQueue_.reset();
  audioEncoder_.reset();
  // The encoder is used on the capture queue, so it ends here only because that queue is gone and
  // nothing can run beside it.
  endEncoder();
  // The cast's pictures and encoder leave their memory free in the
  // allocator's per-thread arenas: given back, a new cast does not grow
  // beside it (8 MB more at the second 1080p cast).
  ::malloc_trim(0);
}

template <typename T>
base::Handle<T> ScreenCapture::spawnOwned(base::Task<T> task) {
  // Ties the task to the link, not to the capture: once the link is gone the task is not resumed,
  // which is why the coroutine bodies here may use `this` after a co_await.
  return base::spawn(*mainQueue_, std::move(task), std::weak_ptr<const void>(link_));
}

bool ScreenCapture::advancesEveryResend(const std::map<std::string, std::string>& environment) {
  auto value = [&](const char* name) -> const std::string* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
  };
  // The first variable that decides wins. A latency of "1.1" gives true even with restamp
  // "capture"; restamp "capture" gives false even with anchor "first"; any other restamp value
  // leaves the choice to the anchor.
  if (auto latency = value("ORVANTA_LATENCY"); latency && *latency == "1.1") return true;
  if (auto restamp = value("ORVANTA_RESTAMP")) {
    if (*restamp == "advance") return true;
    if (*restamp == "capture") return false;
  }
  if (auto anchor = value("ORVANTA_ANCHOR"); anchor && *anchor == "first") return true;
  return false;
}

bool ScreenCapture::running() const {
  std::lock_guard lock(stateLock_);
  return state_.running;
}

void ScreenCapture::postMain(std::function<void(ScreenCapture&)> work) const {
  mainQueue_->post([link = weakLink_, work = std::move(work)] {
    // The capture may have gone between the post and this turn of the main queue; the work is then
    // dropped without a word.
    auto kept = link.lock();
    if (kept && kept->capture) work(*kept->capture);
  });
}

void ScreenCapture::postError(std::string message) const { postError(mainQueue_, weakLink_, std::move(message)); }

// Static, for callers that hold only the queue and the link and cannot count on the capture still
// being there.
void ScreenCapture::postError(base::MainQueue* queue, std::weak_ptr<Link> link, std::string message) {
  queue->post([link = std::move(link), message = std::move(message)] {
    auto kept = link.lock();
    if (kept && kept->capture && kept->capture->onError) kept->capture->onError(message);
  });
}

ScreenCapture* ScreenCapture::soundCapture(const std::weak_ptr<Link>& link) {
  auto kept = link.lock();
  return kept ? kept->sound() : nullptr;
}

void ScreenCapture::postUnlessGoing(const std::weak_ptr<Link>& link, const std::function<void(ScreenCapture&)>& post) {
  if (auto kept = link.lock()) kept->postUnlessGoing(post);
}

void ScreenCapture::addSoundOutput(CaptureStream& stream) {
  stream.addStreamOutput(ownOutput_, StreamOutputType::audio, *audioQueue_);
}

bool ScreenCapture::hasEncoder() const { return encoder_ != nullptr; }

ScreenCapture::Submissions ScreenCapture::submissionsForTesting() const {
  std::lock_guard lock(stateLock_);
  // Filled by position, so a field moved or added in Submissions must move here too.
  return {state_.frameDuration,     state_.maximumFrameBytes, state_.forceKey,   state_.encoderEpoch,
          state_.submissionSerial,  state_.frameRateCap,      cursorFrameRate_,  state_.sent,
          state_.dropped,           state_.recoveryRequested, state_.pendingFrames.size(),
          state_.recoveryAttemptsRemaining, state_.idleRefreshPending, state_.admissionDeferred,
          state_.labKeyframeSchedule, state_.liveTuningConfiguration};
}

bool ScreenCapture::hasCompositor() const {
  std::lock_guard lock(stateLock_);
  return state_.compositor != nullptr;
}

PicturePacer ScreenCapture::pacerForTesting() const {
  PicturePacer copy;
  // The pacer belongs to the capture queue, so it is copied there. Calling this from that queue
  // would wait for itself.
  queue_->sync([&] { copy = pacer_; });
  return copy;
}

void ScreenCapture::advanceClockForTesting(base::Duration by) { queue_->advanceClock(by); }

void ScreenCapture::waitForQueueForTesting() { queue_->waitUntilIdle(); }

StreamConfiguration ScreenCapture::configurationFor(std::size_t tile, std::size_t tileCount, const Rects& frames,
                                                    std::int64_t width, std::int64_t height, std::int64_t frameRate,
                                                    bool carriesAudio) const {
  // A rate of 0 or less becomes 1, so that the frame interval below never divides by zero.
  const std::int64_t fps = frameRate < 2 ? 1 : frameRate;
  // A tile is hidden when it has no rectangle. With a single tile nothing is hidden and the width
  // and height given are used; with more, the size comes from the tile's rectangle.
  const bool hidden = tileCount >= 2 && (tile >= frames.size() || !frames[tile]);
  StreamConfiguration configuration;
  if (tileCount >= 2) {
    if (hidden) {
      width = 640;
      height = 360;
    } else {
      width = truncated(frames[tile]->width);
      height = truncated(frames[tile]->height);
    }
  }
  configuration.width = static_cast<int>(width);
  configuration.height = static_cast<int>(height);
  // A hidden tile asks for one picture each half second: its stream runs only when it also carries
  // the sound, and its pictures are not wanted.
  configuration.minimumFrameInterval =
      hidden ? base::MediaTime::make(1, 2) : base::MediaTime::make(1, static_cast<std::int32_t>(fps));
  configuration.queueDepth = pictureSink ? 5 : 3;
  configuration.pixelFormat = platform::kPixelFormatNV12VideoRange;
  // When the overlay draws the pointer itself, the platform must leave it out or it would show
  // twice.
  configuration.showsCursor = !pointerOverlayActive();
  configuration.scalesToFit = true;
  configuration.capturesAudio = false;
  if (carriesAudio) withStreamSound(configuration);
  configuration.preservesAspectRatio = true;
  return configuration;
}

ScreenCapture::StreamPtr ScreenCapture::makeStream(const TileStream& record) {
  auto watcher = std::make_shared<StreamWatcher>(link_, mainQueue_);
  StreamPtr made = service_->makeStream(record.filter, record.configuration, watcher);
  // The pointer the capture holds also keeps the stream's watcher.
  struct Held {
    StreamPtr stream;
    std::shared_ptr<StreamWatcher> watcher;
  };
  auto held = std::make_shared<Held>(Held{made, watcher});
  // Shares ownership of Held but points at the stream, so the last copy to go releases stream and
  // watcher together. Hand on this pointer and not `made`, which would not keep the watcher.
  StreamPtr stream(held, made.get());
  watcher->stream = stream;
  // A tile has its own output, which carries its index; a lone stream uses the capture's.
  stream->addStreamOutput(record.output ? record.output : ownOutput_, StreamOutputType::screen, *queue_);
  if (record.carriesAudio) addSoundOutput(*stream);
  return stream;
}

base::Task<std::optional<CaptureError>> ScreenCapture::startCapture(StreamPtr stream) {
  auto starting = [stream](auto done) { stream->startCapture(std::move(done)); };
  // Wraps the platform's callback so that it can be awaited. A failure comes back as a value, not
  // as an exception, and the caller decides what it means.
  std::optional<CaptureError> error = co_await base::completion<std::optional<CaptureError>>(starting);
  co_return error;
}

base::Task<> ScreenCapture::stopCapture(StreamPtr stream) {
  // Errors of a stop change nothing.
  auto stopping = [stream](auto done) { stream->stopCapture(std::move(done)); };
  co_await base::completion<std::optional<CaptureError>>(stopping);
}

// --- Start ---

base::Task<> ScreenCapture::start(std::vector<ContentFilter> tiles, Rects frames, VideoQuality quality, bool audio,
                                  AudioCodec audioCodec, std::vector<std::uint32_t> displayIDs) {
  auto handle = spawnOwned(startBody(std::move(tiles), std::move(frames), std::move(quality), audio, audioCodec,
                                     std::move(displayIDs)));
  co_await handle;
}

base::Task<> ScreenCapture::startBody(std::vector<ContentFilter> tiles, Rects frames, VideoQuality quality, bool audio,
                                      AudioCodec audioCodec, std::vector<std::uint32_t> displayIDs) {
  lifecycle_ += 1;
  // The number of this start. If lifecycle_ differs after a wait, a stop or another start took
  // over.
  const std::int64_t lifecycle = lifecycle_;
  // While this is set, restartOnce waits. Each way out of the start has to clear it, or a restart
  // would wait until the next stop or start.
  startingStreams_ = true;
  if (audioEncoder_) {
    // The audio queue owns the encoder's codec and soundHeard_. Waiting for it means no sound is
    // encoded with the old codec once the start goes on.
    audioQueue_->sync([&] {
      audioEncoder_->setCodec(audioCodec);
      soundHeard_ = false;
    });
  }
  {
    std::lock_guard lock(stateLock_);
    state_.soundCheckPending = audio;
  }
  try {
    prepareEncoder(quality);
  } catch (...) {
    startingStreams_ = false;
    throw;
  }
  // The tap is tried before the streams are configured, because a stream carries the sound only
  // when the tap did not start.
  const bool tapRunning = audio && startAudioTap(soundOnTV_);

  const std::size_t count = tiles.size();
  // One rectangle per tile: a missing one is a hidden tile, extra ones name no tile.
  if (count >= 2) frames.resize(count);
  std::shared_ptr<TileCompositor> compositor;
  if (count >= 2) {
    compositor = std::make_shared<TileCompositor>(quality.width, quality.height, frames,
                                                  TileCompositor::Environment{uptime_, makeScaler_});
  }
  {
    std::lock_guard lock(stateLock_);
    state_.compositor = compositor;
  }
  tileFrames_ = frames;
  tileFrameRate_ = quality.frameRate;
  tiled_ = count >= 2;

  const std::int64_t fps = quality.frameRate < 2 ? 1 : quality.frameRate;
  // Queued before any stream starts, so the pacer is reset ahead of the first picture on the same
  // serial queue.
  queue_->async([this, owner = std::weak_ptr(link_), fps] {
    if (!owner.lock()) return;
    pacer_.reset(fps);
    newestImage_ = base::MediaTime::invalid();
  });

  // Errors are kept here and handled after the try block, because C++ does not allow a co_await
  // inside a catch handler and the undoing has to wait for streams.
  std::exception_ptr failure;
  std::vector<StreamPtr> started;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      // At most one stream carries sound, the first tile's, so that it is not heard twice.
      const bool carriesAudio = i == 0 && audio && !tapRunning;
      const bool hidden = count >= 2 && !frames[i];
      auto record = std::make_shared<TileStream>();
      record->filter = tiles[i];
      record->displayID = i < displayIDs.size() ? std::optional(displayIDs[i]) : std::nullopt;
      record->configuration = configurationFor(i, count, frames, quality.width, quality.height, quality.frameRate,
                                               carriesAudio);
      if (count >= 2) record->output = std::make_shared<SampleOutput>(link_, i);
      record->carriesAudio = carriesAudio;
      // A hidden tile without sound keeps its record but gets no stream; rearrange makes one when
      // the tile is shown.
      if (!(hidden && !carriesAudio)) record->stream = makeStream(*record);
      streams_.push_back(record);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    {
      std::lock_guard lock(stateLock_);
      // Raised before the first stream starts, since pictures may come before startCapture reports
      // back.
      state_.running = true;
    }
    if (pointerOverlayActive()) startCursorFollowing();
    // A copy of the list: a stop during a co_await below clears streams_ and would break a loop
    // over it.
    const std::vector<Record> records = streams_;
    for (const Record& record : records) {
      StreamPtr stream = record->stream;
      if (!stream) continue;
      std::optional<CaptureError> error = co_await startCapture(stream);
      if (error) {
        failure = std::make_exception_ptr(*error);
        break;
      }
      // Added before the check for a takeover, so that startFailure also stops the stream that was
      // starting when it happened.
      started.push_back(stream);
      if (lifecycle_ != lifecycle) {
        failure = std::make_exception_ptr(base::TaskCancelled());
        break;
      }
    }
  }

  if (failure) {
    co_await startFailure(lifecycle, std::move(started));
    std::rethrow_exception(failure);
  }
  startingStreams_ = false;
}

base::Task<> ScreenCapture::startFailure(std::int64_t lifecycle, std::vector<StreamPtr> started) {
  if (lifecycle_ == lifecycle) {
    // The start is still the current one, so everything it set up goes, the tap and the encoder
    // included. stopBody is awaited directly because this already runs inside an owned task.
    co_await stopBody();
  } else {
    // A stop or a new start took over: only what this start started is undone.
    for (const StreamPtr& stream : started) co_await stopCapture(stream);
  }
  startingStreams_ = false;
}

// --- Stop ---

base::Task<> ScreenCapture::stop() {
  // Stopping twice does no harm: the second time there are no streams to stop, and only the
  // teardown is repeated.
  auto handle = spawnOwned(stopBody());
  try {
    co_await handle;
  } catch (const base::TaskCancelled&) {
    // The capture went while stopping; its destruction finished the job.
  }
}

base::Task<> ScreenCapture::stopBody() {
  // Makes a start, resume or restart that is still waiting see that it has been overtaken.
  lifecycle_ += 1;
  consents_.clear();
  if (auto tap = std::move(audioTap_)) tap->stop();
  stopCursorFollowing();
  stopLabLiveTuning();
  {
    // Done before the first wait below: whatever runs meanwhile already finds the cast stopped and
    // no retry, refresh or key frame pending.
    std::lock_guard lock(stateLock_);
    state_.running = false;
    state_.encoderEpoch += 1;
    state_.labKeyframeSchedule.reset();
    state_.recoveryRequested = state_.recoveryScheduled = false;
    state_.idleRefreshPending = state_.idleRefreshScheduled = false;
    state_.admissionDeferred = state_.admissionRetryScheduled = false;
    state_.recoveryAttemptsRemaining = 0;
    state_.latestImage = nullptr;
  }
  std::vector<StreamPtr> old;
  for (const Record& record : streams_) {
    // Streams leave their records before they are stopped, so streamStopped no longer knows them
    // and a stop that was asked for is not reported as an error.
    if (record->stream) old.push_back(std::move(record->stream));
  }
  streams_.clear();
  for (const StreamPtr& stream : old) co_await stopCapture(stream);

  // The encoder and the compositor belong to the capture queue; wait for it
  // without blocking the main thread.
  auto teardown = [this, owner = std::weak_ptr(link_)](auto done) {
    queue_->async([this, owner, done] {
      // With the owner gone, the destructor does this work. `done` is called either way, or the
      // awaiting task would hang.
      if (owner.lock()) {
        endEncoder();
        std::lock_guard lock(stateLock_);
        state_.pendingFrames.clear();
        state_.submitInstants.clear();
        // Cleared here and not with the state above, so that pictures queued before this point
        // still find their compositor.
        state_.compositor = nullptr;
      }
      done(true);
    });
  };
  co_await base::completion<bool>(teardown);
}

// --- Live rearrangement ---

void ScreenCapture::rearrange(const Rects& frames) {
  // Only a tiled cast can be rearranged, and only with one entry per tile, a hidden one being an
  // empty entry.
  if (!hasCompositor() || frames.size() != streams_.size()) return;
  tileFrames_ = frames;
  const std::size_t count = streams_.size();
  for (std::size_t i = 0; i < count; ++i) {
    const Record& record = streams_[i];
    // The zero size is not used: with two tiles or more it comes from the rectangle, or is 640 ×
    // 360 for a hidden tile.
    StreamConfiguration target = configurationFor(i, count, frames, 0, 0, tileFrameRate_, record->carriesAudio);
    StreamConfiguration& configuration = record->configuration;
    const bool changed = configuration.width != target.width || configuration.height != target.height ||
                         configuration.minimumFrameInterval != target.minimumFrameInterval;
    // Kept even when the tile has no stream now, because makeStream reads it when the tile is
    // shown again or the streams restart.
    configuration.width = target.width;
    configuration.height = target.height;
    configuration.minimumFrameInterval = target.minimumFrameInterval;

    const bool visible = frames[i].has_value();
    if (visible && !record->stream) {
      try {
        StreamPtr stream = makeStream(*record);
        // Stored before resume runs, which takes a stream that is not in its record for one that
        // was replaced.
        record->stream = stream;
        spawnOwned(resume(stream, record, lifecycle_));
      } catch (const std::exception& error) {
        if (onError) onError(failureDescription(error));
      }
    } else if (record->stream && (visible || record->carriesAudio)) {
      // A tile hidden while it carries the sound is not stopped but drops to 640 × 360 at two
      // pictures a second. An unchanged size and rate spares the platform the call.
      if (changed) record->stream->updateConfiguration(configuration, [](std::optional<CaptureError>) {});
    } else if (record->stream) {
      // Stopped in the background; the completion keeps the stream until then.
      StreamPtr stream = std::move(record->stream);
      stream->stopCapture([stream](std::optional<CaptureError>) mutable { stream.reset(); });
    }
  }
  queue_->async([this, owner = std::weak_ptr(link_), frames] {
    if (!owner.lock()) return;
    std::shared_ptr<TileCompositor> compositor;
    {
      std::lock_guard lock(stateLock_);
      compositor = state_.compositor;
    }
    if (!compositor) return;
    // On the capture queue, so the layout does not change in the middle of a picture.
    compositor->setRects(frames);
    // Still screens send nothing: the TV gets the new layout now.
    sendPicture(base::MediaTime::fromNanoseconds(static_cast<std::int64_t>(now())));
  });
}

base::Task<> ScreenCapture::resume(StreamPtr stream, Record record, std::int64_t lifecycle) {
  auto error = co_await startCapture(stream);
  // While the stream was starting, a stop, a new start or another rearrangement may have taken it
  // out of its record.
  const bool current = lifecycle_ == lifecycle && record->stream == stream;
  if (!error) {
    // It started too late and no record holds it, so nobody else would stop it.
    if (!current) co_await stopCapture(stream);
  } else if (current) {
    // As a stop the platform reports.
    Link::postStop(mainQueue_, link_, stream, *error);
  }
}

// --- Stream stops and restarts ---

void ScreenCapture::streamStopped(const StreamPtr& stream, const CaptureError& error) {
  if (!stream) return;
  // Only a stream still in a record counts. Those being stopped or replaced were moved out first,
  // and their late events end here.
  const bool held = std::any_of(streams_.begin(), streams_.end(),
                                [&](const Record& record) { return record->stream == stream; });
  if (!held) return;
  // This handler takes the error over entirely; onError is told only when there is none.
  if (onStreamError) {
    onStreamError(error);
    return;
  }
  if (onError) onError(L("Capture interrompue : ", error.description));
}

base::Task<> ScreenCapture::restartStreams() {
  if (restarting_) {
    // A second caller joins the restart under way and shares its outcome. The handle is copied
    // because restartAttempt clears restarting_ before it ends.
    const base::Handle<> running = restarting_;
    co_await running;
    co_return;
  }
  const base::Handle<> attempt = spawnOwned(restartAttempt());
  // The attempt may finish before spawnOwned returns. Storing its handle then would leave
  // restarting_ set for good, and later calls would await a finished attempt instead of
  // restarting.
  if (!attempt.done()) restarting_ = attempt;
  co_await attempt;
}

base::Task<> ScreenCapture::restartAttempt() {
  std::exception_ptr failure;
  try {
    co_await restartOnce();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared on success and failure alike, and before the rethrow, so that a caller who hears of
  // the failure can try again.
  restarting_ = {};
  if (failure) std::rethrow_exception(failure);
}

base::Task<> ScreenCapture::restartOnce() {
  const std::int64_t lifecycle = lifecycle_;
  while (startingStreams_ && lifecycle_ == lifecycle) co_await base::sleep(50ms);
  // Taken after the wait for a running start. From here on a changed lifecycle_ or a newer epoch
  // means this attempt must leave the records alone.
  const std::int64_t epoch = ++streamEpoch_;
  auto current = [&] { return lifecycle_ == lifecycle && streamEpoch_ == epoch; };
  if (lifecycle_ != lifecycle || streams_.empty()) co_return;

  auto asking = [service = service_](auto done) { service->shareableContent(true, false, std::move(done)); };
  auto answer = co_await base::completion<platform::CaptureService::ContentResult>(asking);
  if (auto* error = std::get_if<CaptureError>(&answer)) throw *error;
  if (!current()) co_return;
  const auto& content = std::get<platform::ShareableContent>(answer);

  std::vector<platform::ShareableWindow> excluded;
  if (excludedWindow) {
    auto same = std::find_if(content.windows.begin(), content.windows.end(),
                             [&](const auto& window) { return window.windowID == excludedWindow->windowID; });
    // The window is looked up again by its id in the fresh content; if it is not listed, the one
    // known before is used.
    excluded.push_back(same != content.windows.end() ? *same : *excludedWindow);
  }
  std::vector<ContentFilter> filters;
  for (const Record& record : streams_) {
    auto display = std::find_if(content.displays.begin(), content.displays.end(), [&](const auto& candidate) {
      // A record without a display id matches nothing and so fails the restart below.
      return record->displayID && candidate.displayID == *record->displayID;
    });
    if (display == content.displays.end()) throw CastError(L("La capture ne trouve plus un des écrans de la TV."));
    filters.push_back(ContentFilter::ofDisplay(*display, excluded));
  }
  // Filters are stored only once all were found: a missing display throws above with the records
  // and their running streams untouched.
  for (std::size_t i = 0; i < streams_.size(); ++i) streams_[i]->filter = filters[i];

  std::vector<StreamPtr> old;
  for (const Record& record : streams_) {
    if (record->stream) old.push_back(std::move(record->stream));
  }
  for (const StreamPtr& stream : old) co_await stopCapture(stream);
  if (!current()) co_return;

  // One stream that fails does not keep the others from starting; the first error is thrown once
  // all have been tried.
  std::exception_ptr first;
  const std::vector<Record> records = streams_;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    if (record->stream) continue;  // added by a live rearrangement meanwhile
    const bool hidden = i >= tileFrames_.size() || !tileFrames_[i];
    if (!record->carriesAudio && tiled_ && hidden) continue;
    StreamPtr stream;
    try {
      stream = makeStream(*record);
    } catch (...) {
      if (!first) first = std::current_exception();
      continue;
    }
    // Put in the record before it starts, so a rearrangement during the wait sees it and does not
    // make a second one.
    record->stream = stream;
    std::optional<CaptureError> error = co_await startCapture(stream);
    if (error) {
      if (!current()) co_return;
      if (!first) first = std::make_exception_ptr(*error);
      continue;
    }
    // Still held by its record: done. Otherwise it was hidden or replaced while starting, and it
    // is stopped here because no record leads to it.
    if (current() && record->stream == stream) continue;
    co_await stopCapture(stream);
    if (!current()) co_return;
  }
  if (first) std::rethrow_exception(first);
}

std::string ScreenCapture::failureDescription(const std::exception& error) {
  // Errors made for the user give their own text. Any other goes to the log, and the user gets the
  // general capture message instead.
  if (auto* capture = dynamic_cast<const CaptureError*>(&error)) return capture->description;
  if (auto* cast = dynamic_cast<const CastError*>(&error)) return cast->message;
  base::log("Orvanta: capture : " + base::sanitizedForLog(error.what(), 300));
  return CaptureError::of(platform::kCaptureInternal).description;
}

CastFailureDisposition ScreenCapture::reconnectionDisposition(const std::exception& error) {
  auto* capture = dynamic_cast<const CaptureError*>(&error);
  // Only the platform's own capture errors can lead to a retry; the CastError that a restart
  // throws for a missing display ends the cast.
  if (!capture || capture->domain != platform::kCaptureErrorDomain) return CastFailureDisposition::end;
  switch (capture->code) {
    case -3821:  // the system stopped the stream (the display or window went)
    case -3811:
    case -3805:
    case -3804:
    case -3802:
      return CastFailureDisposition::retry;
    default:
      return CastFailureDisposition::end;
  }
}

}  // namespace pelorin
