#include "platform/capture/portal/portal_capture_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/localized.h"
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/portal/pipewire_video_stream.h"
#include "platform/capture/portal/portal_screen_cast.h"
#include "platform/capture/portal/stream_picture.h"
#include "platform/capture/portal/stream_pointer.h"
#include "platform/capture/portal/wayland_outputs.h"
#include "platform/display/display_server.h"

namespace pelorin::platform {
namespace {

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t intervalOf(const StreamConfiguration& configuration) {
  const base::MediaTime interval = configuration.minimumFrameInterval.rescaled(base::MediaTime::kNanoseconds);
  return interval.valid && interval.value > 0 ? interval.value : 1'000'000'000 / 60;
}

CaptureError errorOf(PortalFailure failure) {
  switch (failure) {
    case PortalFailure::declined: return CaptureError::of(kCaptureUserDeclined);
    case PortalFailure::cancelled: return CaptureError::of(kCaptureUserStopped);
    // The portal's own no: asking again gets the same answer.
    case PortalFailure::refused: return CaptureError::of(kCaptureSharingRefused);
    case PortalFailure::unreachable: break;
  }
  return CaptureError::of(kCaptureStartRefused);
}

// Asks the portal to share `filter` (the system's dialog, unless a kept
// token answers), remembering the token it gives back. Sets `metadataCursor`
// to whether the pointer comes as metadata. `answerFirst`: see
// PortalScreenCast::open().
std::optional<CaptureError> askPortal(PortalScreenCast& portal, const PortalCaptureService::Options& options,
                                      const ContentFilter& filter, const std::atomic<bool>& cancelled,
                                      bool& metadataCursor, bool answerFirst = false,
                                      const std::atomic<bool>* handOver = nullptr) {
  const auto properties = portal.properties();
  if (!properties) {
    base::log("capture: no screen-cast portal on the session bus");
    return CaptureError::of(kCaptureStartRefused);
  }
  PortalSourceRequest request;
  request.types = filter.window ? kPortalWindow : kPortalMonitor;
  // A portal that cannot share one window would offer a whole screen instead.
  if ((properties->sourceTypes & request.types) == 0) return CaptureError::of(kCaptureSharingRefused);
  if (properties->cursorModes & kPortalCursorMetadata) {
    request.cursorMode = kPortalCursorMetadata;
  } else if (properties->cursorModes & kPortalCursorEmbedded) {
    request.cursorMode = kPortalCursorEmbedded;
  }
  metadataCursor = request.cursorMode == kPortalCursorMetadata;
  // Restore tokens need version 4; older portals ask every time.
  const std::string key = PortalCaptureService::consentKey(filter);
  if (properties->version >= 4) {
    request.persistMode = 2;
    request.restoreToken = options.consent->token(key);
  } else {
    request.persistMode = 0;
  }
  if (auto failure = portal.open(request, cancelled, std::chrono::seconds(20), options.choiceLimit, answerFirst, handOver)) {
    return errorOf(*failure);
  }
  if (!portal.restoreToken().empty()) options.consent->remember(key, portal.restoreToken());
  return std::nullopt;
}

}  // namespace

// The pictures of a PipeWire stream opened before its consumer: the newest
// is kept (offered again) until one attaches, which first hears the
// stream's state and the pointer as they are.
class PictureRelay {
 public:
  PipeWireVideoStream::Handlers handlers() {
    PipeWireVideoStream::Handlers relayed;
    relayed.frame = [this](const PipeWireFrame& frame, std::int64_t& retryAfter) {
      std::lock_guard lock(mutex_);
      if (consumer_.frame) return consumer_.frame(frame, retryAfter);
      retryAfter = 10'000'000;
      return false;
    };
    relayed.cursor = [this](const CursorMetadata& cursor) {
      std::lock_guard lock(mutex_);
      cursor_ = cursor;
      if (consumer_.cursor) consumer_.cursor(cursor);
    };
    relayed.state = [this](PipeWireVideoStream::State state) {
      std::lock_guard lock(mutex_);
      state_ = state;
      if (consumer_.state) consumer_.state(state);
    };
    return relayed;
  }
  void attach(PipeWireVideoStream::Handlers consumer) {
    std::lock_guard lock(mutex_);
    consumer_ = std::move(consumer);
    if (consumer_.state) consumer_.state(state_);
    if (cursor_ && consumer_.cursor) consumer_.cursor(*cursor_);
  }

 private:
  std::mutex mutex_;
  PipeWireVideoStream::Handlers consumer_;
  PipeWireVideoStream::State state_ = PipeWireVideoStream::State::connecting;
  std::optional<CursorMetadata> cursor_;
};

// What a yes opened: the portal's session and, already flowing, its
// PipeWire stream. Closed stream first.
struct OpenedSharing {
  std::unique_ptr<PortalScreenCast> portal;
  std::shared_ptr<PictureRelay> relay;
  std::unique_ptr<PipeWireVideoStream> video;
  bool metadataCursor = false;

  ~OpenedSharing() {
    video.reset();
    portal.reset();
  }
};

struct PortalConsent {
  std::string key;
  std::thread thread;
  std::atomic<bool> unwanted{false};  // its request was let go
  std::atomic<bool> handOver{false};  // this process goes: a keeper takes the dialog
  std::atomic<bool> done{false};      // the thread has nothing left to do
  std::mutex mutex;
  std::condition_variable changed;
  // Until the portal answered: a request let go meanwhile may be asked again.
  bool asking = true;
  // Who hears the answer: the last asker.
  PortalCaptureService::ConsentCompletion completion;
  // After a yes, until taken or unwanted.
  std::unique_ptr<OpenedSharing> opened;
};

class PortalConsentDesk {
 public:
  void add(const std::shared_ptr<PortalConsent>& consent) {
    std::lock_guard lock(mutex_);
    consents_.push_back(consent);
  }
  void remove(const PortalConsent* consent) {
    std::lock_guard lock(mutex_);
    std::erase_if(consents_, [&](const std::weak_ptr<PortalConsent>& weak) {
      auto held = weak.lock();
      return !held || held.get() == consent;
    });
  }
  // The session a yes opened for `key`, taken over by the caller's thread.
  std::unique_ptr<OpenedSharing> take(const std::string& key) {
    std::vector<std::shared_ptr<PortalConsent>> candidates;
    {
      std::lock_guard lock(mutex_);
      for (const auto& weak : consents_) {
        if (auto consent = weak.lock(); consent && consent->key == key) candidates.push_back(consent);
      }
    }
    for (const auto& consent : candidates) {
      std::lock_guard lock(consent->mutex);
      if (!consent->opened || consent->unwanted) continue;
      auto opened = std::move(consent->opened);
      consent->changed.notify_all();
      return opened;
    }
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<PortalConsent>> consents_;
};

namespace {

// What the model holds: letting it go marks the question unwanted. Its own
// thread still waits for the user's answer to an open dialog, then closes
// what the answer opened; an unused session after a yes closes there too.
class PortalConsentRequest final : public ConsentRequest {
 public:
  explicit PortalConsentRequest(std::function<void()> letGo) : letGo_(std::move(letGo)) {}
  ~PortalConsentRequest() override { letGo_(); }

 private:
  std::function<void()> letGo_;
};

}  // namespace

std::string MemoryConsentStore::token(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = tokens_.find(key);
  return found == tokens_.end() ? std::string() : found->second;
}

void MemoryConsentStore::remember(const std::string& key, const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_[key] = token;
}

// --- The stream ---

class PortalCaptureStream final : public CaptureStream, public std::enable_shared_from_this<PortalCaptureStream> {
 public:
  PortalCaptureStream(const PortalCaptureService::Options& options, ContentFilter filter,
                      StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
                      std::shared_ptr<PortalPointer> pointer, std::shared_ptr<PortalConsentDesk> desk)
      : options_(options),
        desk_(std::move(desk)),
        filter_(std::move(filter)),
        pointer_(std::move(pointer)),
        delegate_(std::move(delegate)),
        configuration_(configuration) {}

  ~PortalCaptureStream() override { halt(); }

  void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type, base::SerialQueue& queue) override {
    if (type == StreamOutputType::audio) throw CaptureError::audioUnavailable();
    std::lock_guard lock(mutex_);
    outputs_.push_back({std::move(output), &queue});
  }

  void startCapture(Completion completion) override {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) {
      completion(CaptureError::of(kCaptureStartWrongState));
      return;
    }
    halting_ = false;
    thread_ = std::thread([this, completion = std::move(completion)]() mutable { run(std::move(completion)); });
  }

  void stopCapture(Completion completion) override {
    const bool wasRunning = halt();
    completion(wasRunning ? std::nullopt : std::optional(CaptureError::of(kCaptureStopWrongState)));
  }

  void updateConfiguration(const StreamConfiguration& configuration, Completion completion) override {
    {
      std::lock_guard lock(frameMutex_);
      configuration_ = configuration;
      redrawWanted_ = true;
    }
    completion(std::nullopt);
  }

 private:
  using Output = QueuedOutput;

  bool halt() {
    std::thread thread;
    {
      std::lock_guard lock(mutex_);
      thread = std::move(thread_);
    }
    halting_ = true;
    if (!thread.joinable()) return false;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a delegate released us from our own thread
    } else {
      thread.join();
    }
    return true;
  }

  void run(Completion completion) {
    std::optional<CaptureError> stopped;
    std::shared_ptr<PortalVirtualMonitor> monitor;
    if (filter_.display && options_.virtualMonitors) monitor = options_.virtualMonitors->find(filter_.display->displayID);
    if (monitor) {
      stopped = follow(*monitor, std::move(completion));
      monitor.reset();
      if (pointerShown_) pointer_->hide(this);
    } else {
      std::unique_ptr<PipeWireVideoStream> video;
      std::optional<CaptureError> failure;
      // The user may have said yes already, ahead of this stream: its
      // sharing is open, its pictures already flowing.
      std::unique_ptr<OpenedSharing> opened = desk_->take(PortalCaptureService::consentKey(filter_));
      std::unique_ptr<PortalScreenCast> portal;
      if (opened) {
        portal = std::move(opened->portal);
        video = std::move(opened->video);
        metadataCursor_ = opened->metadataCursor;
        if (const auto& position = portal->streams().front().position) {
          origin_ = {static_cast<double>(position->first), static_cast<double>(position->second)};
        }
        stateSince_ = monotonicNanoseconds();
        opened->relay->attach(handlers());
      } else {
        std::string whyNot;
        portal = PortalScreenCast::connect(options_.busAddress, whyNot);
        if (!portal) {
          base::log("capture: " + whyNot);
          failure = CaptureError::of(kCaptureStartRefused);
        } else {
          failure = askPortal(*portal, options_, filter_, halting_, metadataCursor_);
        }
        if (!failure) failure = open(*portal, video);
      }
      completion(failure);
      if (!failure) stopped = watch(*portal, *video);
      video.reset();  // no frame after this
      opened.reset();
      if (pointerShown_) pointer_->hide(this);
    }
    if (!stopped || halting_) return;
    // Last: the delegate may let go of this stream, here on its own thread.
    if (auto delegate = delegate_.lock()) delegate->didStopWithError(*this, *stopped);
  }

  PipeWireVideoStream::Handlers handlers() {
    PipeWireVideoStream::Handlers handlers;
    handlers.frame = [this](const PipeWireFrame& frame, std::int64_t& retryAfter) { return takeFrame(frame, retryAfter); };
    handlers.cursor = [this](const CursorMetadata& cursor) { takeCursor(cursor); };
    handlers.state = [this](PipeWireVideoStream::State state) {
      std::lock_guard lock(stateMutex_);
      if (state == PipeWireVideoStream::State::streaming) everStreamed_ = true;
      if (state != videoState_) stateSince_ = monotonicNanoseconds();
      videoState_ = state;
    };
    return handlers;
  }

  // A virtual monitor of the display service: its stream is already open
  // (the monitor exists because it is); this stream takes its pictures
  // until stopped or the monitor's session ends.
  std::optional<CaptureError> follow(PortalVirtualMonitor& monitor, Completion completion) {
    metadataCursor_ = monitor.metadataCursor();
    origin_ = {static_cast<double>(filter_.display->frame.x), static_cast<double>(filter_.display->frame.y)};
    stateSince_ = monotonicNanoseconds();
    monitor.attach(this, handlers());
    completion(std::nullopt);
    std::optional<CaptureError> stopped;
    while (!halting_ && !stopped) {
      switch (monitor.ended()) {
        case PortalScreenCast::Ended::byUser: stopped = CaptureError::of(kCaptureUserStopped); break;
        case PortalScreenCast::Ended::portalGone: stopped = CaptureError::of(kCaptureConnectionInterrupted); break;
        case PortalScreenCast::Ended::no: stopped = streamProblem(); break;
      }
      if (stopped) break;
      redrawIfWanted();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    monitor.detach(this);
    return stopped;
  }

  // The watchdog: a failed stream, or one paused for too long.
  std::optional<CaptureError> streamProblem() {
    std::lock_guard lock(stateMutex_);
    if (videoState_ == PipeWireVideoStream::State::failed) return CaptureError::of(kCaptureConnectionInterrupted);
    const bool stalled = videoState_ != PipeWireVideoStream::State::streaming;
    if (stalled && monotonicNanoseconds() - stateSince_ > std::chrono::nanoseconds(kStalledStreamLimit).count()) {
      base::log(everStreamed_ ? "capture: the screen-cast stream stayed paused, its compositor is gone"
                              : "capture: the screen-cast stream never started");
      return CaptureError::of(kCaptureConnectionInterrupted);
    }
    return std::nullopt;
  }

  // The PipeWire stream of a session the user agreed to.
  std::optional<CaptureError> open(PortalScreenCast& portal, std::unique_ptr<PipeWireVideoStream>& video) {
    const PortalStream& stream = portal.streams().front();
    if (stream.position) origin_ = {static_cast<double>(stream.position->first), static_cast<double>(stream.position->second)};

    PipeWireVideoStream::Request pipeWire;
    pipeWire.fd = portal.takePipeWireFd();
    pipeWire.node = stream.node;
    {
      std::lock_guard lock(frameMutex_);
      pipeWire.width = stream.size ? stream.size->first : configuration_.width;
      pipeWire.height = stream.size ? stream.size->second : configuration_.height;
      pipeWire.maxFramesPerSecond = static_cast<int>(std::clamp<std::int64_t>(1'000'000'000 / intervalOf(configuration_), 1, 240));
    }
    stateSince_ = monotonicNanoseconds();
    std::string whyNot;
    video = PipeWireVideoStream::open(pipeWire, handlers(), whyNot);
    if (!video) {
      base::log("capture: " + whyNot);
      return CaptureError::of(kCaptureStartRefused);
    }
    return std::nullopt;
  }

  // Until stopped, or the session ends: the portal's signals, the stream's
  // state (the watchdog) and pointer-only redraws.
  std::optional<CaptureError> watch(PortalScreenCast& portal, PipeWireVideoStream&) {
    while (!halting_) {
      switch (portal.watch(std::chrono::milliseconds(20))) {
        case PortalScreenCast::Ended::byUser: return CaptureError::of(kCaptureUserStopped);
        case PortalScreenCast::Ended::portalGone: return CaptureError::of(kCaptureConnectionInterrupted);
        case PortalScreenCast::Ended::no: break;
      }
      if (auto problem = streamProblem()) return problem;
      redrawIfWanted();
    }
    return std::nullopt;
  }

  int heldPictures() {
    std::erase_if(held_, [](const auto& w) { return w.expired(); });
    return static_cast<int>(held_.size());
  }

  // On the PipeWire thread.
  bool takeFrame(const PipeWireFrame& frame, std::int64_t& retryAfter) {
    std::lock_guard lock(frameMutex_);
    const std::int64_t now = monotonicNanoseconds();
    const std::int64_t interval = intervalOf(configuration_);
    if (lastDelivery_ != 0 && now - lastDelivery_ < interval) {
      retryAfter = interval - (now - lastDelivery_);
      return false;
    }
    if (heldPictures() >= std::max(1, configuration_.queueDepth)) {
      retryAfter = 2'000'000;
      return false;
    }
    const bool drawsPointer = metadataCursor_ && configuration_.showsCursor;
    if (!drawsPointer) {
      lastFrame_.clear();
      lastFrame_.shrink_to_fit();
    }
    const Placement place = placement(frame.width, frame.height);
    if (drawsPointer && place.scaled()) {
      // Scaled: the pointer is drawn before the scaling (deliverKept).
      lastFrame_.resize(static_cast<std::size_t>(frame.height - 1) * frame.stride + frame.width * 4);
      if (!frame.copyRows(0, frame.height, lastFrame_.data())) return unreadable();
      countStreamPictureBytesCopied(static_cast<std::uint64_t>(frame.width) * frame.height * 4);
      keep(frame);
      deliverKept(now);
      return true;
    }
    std::shared_ptr<video::Picture> picture = takePicture();
    if (!picture) return true;
    // Kept (one copy), so a pointer that moves over a still picture can be
    // drawn again.
    if (!convertStreamPicture(frame, place.width, place.height, *picture, place.dest,
                              drawsPointer ? &lastFrame_ : nullptr, scratch_)) {
      return unreadable();
    }
    if (drawsPointer) {
      keep(frame);
      drawPointer(*picture, place);
      redrawWanted_ = false;
    }
    deliver(std::move(picture), now);
    return true;
  }

  // Under frameMutex_: a picture that could not be read is skipped.
  bool unreadable() {
    lastFrame_.clear();
    if (!unreadable_) base::log("capture: a picture of the screen-cast stream could not be read");
    unreadable_ = true;
    return true;
  }

  void keep(const PipeWireFrame& frame) {
    keptWidth_ = frame.width;
    keptHeight_ = frame.height;
    keptStride_ = frame.stride;
  }

  // Under frameMutex_: the part of a `width` × `height` source that is
  // converted, and where it lands in the configured picture.
  struct Placement {
    int width, height;
    CaptureRect dest;
    bool scaled() const { return width != dest.width || height != dest.height; }
  };
  Placement placement(int width, int height) const {
    const int pictureWidth = configuration_.width, pictureHeight = configuration_.height;
    if (configuration_.scalesToFit) {
      return {width, height,
              fittedRect(width, height, pictureWidth, pictureHeight, configuration_.preservesAspectRatio)};
    }
    const CaptureRect dest{0, 0, std::min(width, pictureWidth) & ~1, std::min(height, pictureHeight) & ~1};
    return {dest.width, dest.height, dest};
  }

  // Under frameMutex_: the pointer over a picture converted unscaled from
  // the kept one.
  void drawPointer(video::Picture& picture, const Placement& place) {
    if (!cursor_.visible || !cursorImage_) return;
    drawPointerOver(lastFrame_.data(), keptStride_, place.width, place.height, picture, place.dest, *cursorImage_,
                    cursor_.x, cursor_.y, pointerScratch_);
  }

  // Under frameMutex_: the kept picture with the pointer drawn over it.
  void deliverKept(std::int64_t now) {
    std::shared_ptr<video::Picture> picture = takePicture();
    if (!picture) return;
    const Placement place = placement(keptWidth_, keptHeight_);
    redrawWanted_ = false;
    if (!place.scaled()) {
      convertToNV12(lastFrame_.data(), keptStride_, place.width, place.height, *picture, place.dest);
      drawPointer(*picture, place);
    } else if (cursor_.visible && cursorImage_) {
      // The scaler blends the pointer's edges with the picture: drawn
      // before the scaling, then taken off the kept picture again.
      withPointerDrawn(lastFrame_.data(), keptStride_, keptWidth_, keptHeight_, *cursorImage_, cursor_.x, cursor_.y,
                       pointerScratch_, [&] {
                         convertToNV12(lastFrame_.data(), keptStride_, place.width, place.height, *picture, place.dest);
                       });
    } else {
      convertToNV12(lastFrame_.data(), keptStride_, place.width, place.height, *picture, place.dest);
    }
    deliver(std::move(picture), now);
  }

  void redrawIfWanted() {
    std::lock_guard lock(frameMutex_);
    if (!redrawWanted_ || lastFrame_.empty() || !metadataCursor_ || !configuration_.showsCursor) return;
    const std::int64_t now = monotonicNanoseconds();
    if (now - lastDelivery_ < intervalOf(configuration_) || heldPictures() >= std::max(1, configuration_.queueDepth)) {
      return;
    }
    deliverKept(now);
  }

  // On the PipeWire thread.
  void takeCursor(const CursorMetadata& cursor) {
    {
      std::lock_guard lock(frameMutex_);
      cursor_ = cursor;
      if (cursor.bitmap) cursorImage_ = *cursor.bitmap;
      redrawWanted_ = true;
    }
    if (!cursor.visible) {
      if (pointerShown_) pointer_->hide(this);
      pointerShown_ = false;
      return;
    }
    pointerShown_ = true;
    std::optional<DisplayPoint> hotSpot;
    if (cursor.bitmap) hotSpot = DisplayPoint{static_cast<double>(cursor.bitmap->hotX), static_cast<double>(cursor.bitmap->hotY)};
    pointer_->update(this, {filter_.display ? filter_.display->displayID : 0, origin_},
                     {static_cast<double>(cursor.x), static_cast<double>(cursor.y)}, hotSpot,
                     cursor.bitmap ? cursor.bitmap->width : 0, cursor.bitmap ? cursor.bitmap->height : 0,
                     cursor.bitmap ? &cursor.bitmap->pixels : nullptr);
  }

  // Under frameMutex_: a picture of the configured size, if one is free.
  std::shared_ptr<video::Picture> takePicture() {
    const StreamConfiguration& configuration = configuration_;
    if (!pool_ || pool_->width() != configuration.width || pool_->height() != configuration.height) {
      pool_ = video::PicturePool::make(configuration.width, configuration.height, std::max(1, configuration.queueDepth));
    }
    return pool_ ? pool_->take() : nullptr;
  }

  // Under frameMutex_.
  void deliver(std::shared_ptr<video::Picture> picture, std::int64_t now) {
    held_.push_back(picture);
    lastDelivery_ = now;
    const CaptureSample sample{true, FrameStatus::complete, std::move(picture), base::MediaTime::fromNanoseconds(now)};
    std::vector<Output> outputs;
    {
      std::lock_guard lock(mutex_);
      outputs = outputs_;
    }
    postScreenSample(outputs, weak_from_this(), sample);
  }

  const PortalCaptureService::Options options_;
  const std::shared_ptr<PortalConsentDesk> desk_;
  const ContentFilter filter_;
  const std::shared_ptr<PortalPointer> pointer_;

  std::mutex mutex_;  // outputs_, thread_
  std::vector<Output> outputs_;
  std::thread thread_;
  std::atomic<bool> halting_{false};
  std::weak_ptr<StreamDelegate> delegate_;

  // Set before the PipeWire stream starts, then only read.
  bool metadataCursor_ = false;
  DisplayPoint origin_;
  // The PipeWire thread's own.
  bool pointerShown_ = false;

  std::mutex stateMutex_;
  PipeWireVideoStream::State videoState_ = PipeWireVideoStream::State::connecting;
  std::int64_t stateSince_ = 0;
  bool everStreamed_ = false;

  std::mutex frameMutex_;  // the picture path, from the PipeWire and control threads
  StreamConfiguration configuration_;
  std::unique_ptr<video::PicturePool> pool_;
  std::vector<std::weak_ptr<video::Picture>> held_;
  std::int64_t lastDelivery_ = 0;
  // The last picture (rows keptStride_ apart) while the pointer is drawn.
  std::vector<std::uint8_t> lastFrame_;
  int keptWidth_ = 0, keptHeight_ = 0;
  std::ptrdiff_t keptStride_ = 0;
  std::vector<std::uint8_t> scratch_, pointerScratch_;
  bool unreadable_ = false;
  CursorMetadata cursor_;
  std::optional<CursorBitmap> cursorImage_;
  bool redrawWanted_ = false;
};

// --- The service ---

struct PortalCaptureService::Reader {
  std::thread thread;
  std::atomic<bool> done{false};
};

PortalCaptureService::PortalCaptureService(Options options)
    : options_(std::move(options)), desk_(std::make_shared<PortalConsentDesk>()) {
  if (!options_.consent) options_.consent = std::make_shared<MemoryConsentStore>();
}

PortalCaptureService::~PortalCaptureService() {
  const auto joinOrLetGo = [](std::thread& thread) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  };
  {
    std::lock_guard lock(consentsMutex_);
    // A question still waiting for the user's answer hands its dialog to a
    // keeper process: going never waits for a person, and the dialog must
    // end by the user's answer (see answer_keeper.h).
    for (auto& consent : consents_) {
      std::lock_guard held(consent->mutex);
      consent->unwanted = true;
      consent->handOver = true;
      consent->changed.notify_all();
    }
    // That takes one turn of the thread's bus loop; a thread held longer in
    // a call to a portal that stopped answering is let go.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (auto& consent : consents_) {
      std::unique_lock held(consent->mutex);
      consent->changed.wait_until(held, limit, [&] { return consent->done.load(); });
      const bool done = consent->done;
      held.unlock();
      if (done) {
        joinOrLetGo(consent->thread);
      } else {
        consent->thread.detach();
      }
    }
  }
  std::lock_guard lock(readersMutex_);
  for (auto& reader : readers_) joinOrLetGo(reader->thread);
}

std::shared_ptr<ConsentRequest> PortalCaptureService::askConsent(const ContentFilter& filter,
                                                                 ConsentCompletion completion) {
  // A virtual monitor of the display service was agreed to when it was made.
  if ((!filter.display && !filter.window) ||
      (filter.display && options_.virtualMonitors && options_.virtualMonitors->find(filter.display->displayID))) {
    completion(std::nullopt);
    return nullptr;
  }
  const auto letGo = [](const std::shared_ptr<PortalConsent>& consent) {
    std::weak_ptr<PortalConsent> weak = consent;
    return std::make_shared<PortalConsentRequest>([weak] {
      auto consent = weak.lock();
      if (!consent) return;
      std::lock_guard lock(consent->mutex);
      consent->unwanted = true;
      consent->changed.notify_all();
    });
  };
  const std::string key = consentKey(filter);
  std::lock_guard lock(consentsMutex_);
  std::erase_if(consents_, [](const std::shared_ptr<PortalConsent>& finished) {
    if (!finished->done) return false;
    finished->thread.join();
    return true;
  });
  // The same question let go while its dialog is still up: that dialog's
  // answer is this one's, rather than a second dialog behind the first.
  for (const auto& open : consents_) {
    std::lock_guard held(open->mutex);
    if (open->key != key || !open->asking || !open->unwanted || open->handOver) continue;
    open->completion = std::move(completion);
    open->unwanted = false;
    return letGo(open);
  }
  auto consent = std::make_shared<PortalConsent>();
  consent->key = key;
  consent->completion = std::move(completion);
  desk_->add(consent);
  consents_.push_back(consent);
  consent->thread = std::thread([options = options_, filter, consent, desk = desk_]() mutable {
    // The answer goes to whoever asked last; nobody hears it once this
    // process is going.
    const auto tell = [&](std::optional<CaptureError> answer) {
      ConsentCompletion completion;
      {
        std::lock_guard lock(consent->mutex);
        consent->asking = false;
        if (!consent->handOver) completion = std::move(consent->completion);
      }
      if (completion) completion(std::move(answer));
    };
    const auto finish = [&] {
      std::lock_guard lock(consent->mutex);
      consent->done = true;
      consent->changed.notify_all();
    };
    std::string whyNot;
    std::unique_ptr<PortalScreenCast> portal = PortalScreenCast::connect(options.busAddress, whyNot);
    std::optional<CaptureError> failure;
    bool metadataCursor = false;
    if (!portal) {
      base::log("capture: " + whyNot);
      failure = CaptureError::of(kCaptureStartRefused);
    } else {
      // Let go while its dialog is up, the question still waits for the
      // user's answer.
      failure = askPortal(*portal, options, filter, consent->unwanted, metadataCursor, true, &consent->handOver);
    }
    if (failure) {
      portal.reset();
      desk->remove(consent.get());
      tell(failure);
      finish();
      return;
    }
    // The pictures start flowing now, so the first is there when the
    // stream that takes this over starts.
    auto opened = std::make_unique<OpenedSharing>();
    opened->metadataCursor = metadataCursor;
    opened->relay = std::make_shared<PictureRelay>();
    const PortalStream& stream = portal->streams().front();
    PipeWireVideoStream::Request pipeWire;
    pipeWire.fd = portal->takePipeWireFd();
    pipeWire.node = stream.node;
    if (stream.size) {
      pipeWire.width = stream.size->first;
      pipeWire.height = stream.size->second;
    }
    opened->video = PipeWireVideoStream::open(pipeWire, opened->relay->handlers(), whyNot);
    opened->portal = std::move(portal);
    if (!opened->video) {
      base::log("capture: " + whyNot);
      opened.reset();
      desk->remove(consent.get());
      tell(CaptureError::of(kCaptureStartRefused));
      finish();
      return;
    }
    std::unique_lock lock(consent->mutex);
    consent->opened = std::move(opened);
    lock.unlock();
    tell(std::nullopt);
    lock.lock();
    // Until a stream takes the session over, or nobody wants it any more.
    consent->changed.wait(lock, [&] { return !consent->opened || consent->unwanted.load(); });
    std::unique_ptr<OpenedSharing> unused = std::move(consent->opened);
    lock.unlock();
    unused.reset();  // closes the stream and the session, here on its own thread
    desk->remove(consent.get());
    finish();
  });
  return letGo(consent);
}

std::string PortalCaptureService::consentKey(const ContentFilter& filter) {
  if (filter.window) return "window";
  return "display:" + (filter.display ? filter.display->uuid : std::string());
}

CaptureService::ContentResult PortalCaptureService::readContent() {
  auto outputs = readWaylandOutputs(options_.waylandDisplay);
  if (!outputs) return CaptureError::of(kCaptureConnectionInterrupted);
  ShareableContent content;
  for (const WaylandOutput& output : *outputs) {
    const std::string seed = waylandOutputSeed(output.name, output.frame.x, output.frame.y);
    content.displays.push_back({waylandOutputNumber(seed), displayUuidFromSeed(seed), output.frame});
  }
  // Windows are the system's to list: one entry for its chooser, shown as
  // "Partage d’écran du système — la fenêtre se choisit au démarrage", the
  // size of the first display (the source lists keep windows of 100 × 100
  // or more).
  ShareableWindow chooser;
  chooser.windowID = kChooserWindowID;
  chooser.onScreen = true;
  chooser.frame = content.displays.empty() ? CaptureRect{0, 0, 1920, 1080} : content.displays.front().frame;
  chooser.title = L("la fenêtre se choisit au démarrage");
  chooser.owningApplication = RunningApplication{0, L("Partage d’écran du système")};
  content.windows.push_back(chooser);
  return content;
}

void PortalCaptureService::shareableContent(bool, bool, std::function<void(ContentResult)> completion) {
  std::lock_guard lock(readersMutex_);
  std::erase_if(readers_, [](const std::unique_ptr<Reader>& reader) {
    if (!reader->done) return false;
    reader->thread.join();
    return true;
  });
  auto reader = std::make_unique<Reader>();
  reader->thread = std::thread([options = options_, completion = std::move(completion), &done = reader->done]() mutable {
    completion(PortalCaptureService(options).readContent());
    done = true;
  });
  readers_.push_back(std::move(reader));
}

std::shared_ptr<CaptureStream> PortalCaptureService::makeStream(const ContentFilter& filter,
                                                                const StreamConfiguration& configuration,
                                                                std::weak_ptr<StreamDelegate> delegate) {
  if (!filter.display && !filter.window) throw CaptureError::of(kCaptureStartRefused);
  if (configuration.width <= 0 || configuration.height <= 0) throw CaptureError::of(kCaptureConfigureWrongState);
  return std::make_shared<PortalCaptureStream>(options_, filter, configuration, std::move(delegate), pointer_, desk_);
}

}  // namespace pelorin::platform
