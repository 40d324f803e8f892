#pragma once
// The capture of one casting session: one capture stream per tile (or one
// for a single screen or window), the tile compositor and pacer, the encoder
// and, later, the sound and the pointer overlay. Start, stop, live
// rearrangement and restarts run on the main thread; samples arrive on the
// capture queue "app.pelorin.capture".
//
// A capture may be destroyed at any time on the main thread: its streams stop
// at once, its encoder is invalidated, and none of its queued or waiting work
// runs or calls back afterwards.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/main_queue.h"
#include "base/media_time.h"
#include "base/serial_queue.h"
#include "base/task.h"
#include "capture/audio_codec.h"
#include "capture/audio_encoder.h"
#include "capture/mac_volume.h"
#include "capture/system_audio_tap.h"
#include "capture/capture_pipeline_stats.h"
#include "capture/lab_encoder_tuning.h"
#include "capture/lab_live_tuning.h"
#include "capture/lost_frame_recovery.h"
#include "capture/cursor_overlay.h"
#include "capture/stage_samples.h"
#include "base/picture_sink.h"
#include "platform/video/picture.h"
#include "capture/video_quality.h"
#include "cast/cast_failure_disposition.h"
#include "displays/picture_pacer.h"
#include "displays/tile_compositor.h"
#include "platform/audio/audio_system.h"
#include "platform/capture/capture_service.h"
#include "platform/encoder/compression_session.h"

namespace pelorin {

class ScreenCapture {
 public:
  using Rects = TileCompositor::Rects;

  // What the capture is built on; tests give simulated services and a
  // virtual main queue.
  struct Wiring {
    base::MainQueue* mainQueue = nullptr;
    std::shared_ptr<platform::CaptureService> service;
    // System uptime in nanoseconds.
    std::function<std::uint64_t()> uptime;
    // Makes the video encoder sessions; without one no encoder can start.
    std::shared_ptr<encoder::CompressionSessionFactory> encoderFactory;
    // For the compositor; without one a tile is never rescaled.
    std::function<std::unique_ptr<video::PictureScaler>()> makeScaler;
    // Sees every screen sample on the capture queue, with the tile index
    // (none for an untiled capture), before the frame path takes it.
    std::function<void(std::optional<std::size_t> tile, const platform::CaptureSample&)> onSample;
    // Tests: the capture queue's timers fall due on a clock that moves only
    // by advanceClockForTesting().
    bool virtualClock = false;
    // This computer's sound outputs and system sound capture; without them
    // no tap runs and the first capture stream carries the sound.
    std::shared_ptr<audio::AudioSystem> audioSystem;
    // Makes the audio encoder's converters; without them no sound is encoded.
    std::shared_ptr<const encoder::AudioConverterFactory> audioConverters;
    // "diagnosticsEnabled", read once by whoever wires the capture.
    bool soundDiagnostics = false;
    // The application's identity: the lab build's ("app.pelorin.mac.lab")
    // retunes its encoders live. None: this build's identity.
    std::optional<std::string> bundleIdentifier;
    // Where the lab tuning files are; none: the lab caches folder.
    std::optional<std::filesystem::path> labFolder;
    // Where the mouse pointer is and what it looks like, for the enlarged
    // pointer; without it the streams always draw the pointer themselves.
    std::shared_ptr<platform::PointerSource> pointer;
    // The displays' bounds for the pointer; null: the current display server.
    std::shared_ptr<platform::DisplayServer> displays;
  };

  // The process environment decides how re-sent pictures are stamped.
  ScreenCapture(Wiring wiring, std::map<std::string, std::string> environment);
  // With the current process environment.
  explicit ScreenCapture(Wiring wiring);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Set before start.
  std::shared_ptr<PictureSink> pictureSink;
  // The window that display filters rebuilt on restart leave out.
  std::optional<platform::ShareableWindow> excludedWindow;
  // Main thread: one French sentence for a capture failure.
  std::function<void(const std::string&)> onError;
  // Main thread: a capture stream stopped with this error.
  std::function<void(const platform::CaptureError&)> onStreamError;
  // Called once a preparation succeeded, on its thread: whether low-latency
  // rate control is in force.
  std::function<void(bool lowLatency)> onEncoderPrepared;

  // Frames out of the encoder as Annex B access units: bytes, presentation
  // time in µs, key frame. On the encoder's thread, with no lock held.
  std::function<void(const Bytes& accessUnit, std::int64_t pts, bool key)> onFrame;
  // Main thread, about once a second: frames sent and dropped.
  std::function<void(std::int64_t sent, std::int64_t dropped)> onStats;
  // With onStats, on the thread of the output that closed the window.
  std::function<void(const CapturePipelineStats&)> onPipelineStats;
  // Main thread: the picture sink got its first picture since the reset.
  std::function<void()> onPresented;
  // Whether the sender takes a frame stamped `pts` (µs) now; set before start.
  std::function<bool(std::int64_t pts)> onCanEncode;
  // Lab build, on the capture queue: the admission-control flag of every
  // successful live tuning, for the sender.
  std::function<void(bool enabled)> onAdmissionControlChanged;

  // Any thread (the sender's, when it asks): the next frame is a key frame;
  // while running, the latest picture is re-sent as one if nothing newer
  // comes within a frame duration.
  void requestKeyFrame();
  // Main thread: the streams' and the pacer's frame rate. The encoder keeps
  // its frame duration until the next preparation.
  void setFrameRate(std::int64_t framesPerSecond);
  // Main thread: the encoder's average bit rate, on the capture queue; an
  // encoder that refuses keeps its rate.
  void setAverageBitRate(std::int64_t bitsPerSecond);
  // --- Sound ---
  using AudioPacketHandler = std::function<void(const std::vector<std::uint8_t>& packet, std::int64_t pts)>;
  // Encoded sound packets and their time in µs, on the audio queue. Setting
  // it also makes it the audio encoder's packet callback.
  void setOnAudio(AudioPacketHandler handler);
  // This computer's output level changed; on "app.pelorin.audio.volume".
  std::function<void(const MacVolume&)> onMacVolume;
  // Main thread: what a new tap's setAppliesVolume gets; the session model
  // sets it.
  bool volumeInStream = true;
  // Main thread: the running tap; the session model sets its level and
  // whether it applies the volume through it.
  std::shared_ptr<SystemAudioTap> audioTap() const { return audioTap_; }
  bool soundOnTV() const { return soundOnTV_; }
  // Main thread: starts a system sound tap; true when one now runs.
  bool startAudioTap(bool muteMac);
  // Main thread: true when the sound is not for the TV.
  void setAudioMuted(bool muted);
  // Any thread: 0.3 s of silence to the audio encoder, stamped now.
  void primeSoundCheck();
  // Tests: runs `look` on the audio queue with the encoder.
  void inspectAudioEncoder(const std::function<void(const AudioEncoder&)>& look);

  // Any thread: counts a picture's age at delivery for the statistics
  // (ages outside 0…2 s are not counted).
  void noteDelivery(base::MediaTime timestamp);
  // Any thread: admits a picture and submits it on the capture queue.
  void encode(std::shared_ptr<const video::Picture> image, base::MediaTime timestamp);

  // Creates and configures the video encoder for `quality` (with a picture
  // sink: only resets the frame bookkeeping). Throws CastError.
  void prepareEncoder(const VideoQuality& quality);
  // Every output of the encoder, and the frames it refused at submission.
  void encoded(std::uint64_t identifier, encoder::Status status, encoder::InfoFlags flags,
               const encoder::Sample* sample);

  // Main thread. One filter per tile, one rectangle per tile (none for a
  // hidden tile), display numbers in tile order (may be shorter). Fails with
  // the encoder's or the platform's error, or with base::TaskCancelled when
  // a stop or another start overtook it.
  base::Task<> start(std::vector<platform::ContentFilter> tiles, Rects frames, VideoQuality quality, bool audio,
                     AudioCodec audioCodec, std::vector<std::uint32_t> displayIDs);
  // Main thread, before start: where the system asks the user first (a
  // desktop's screen-cast dialog), asks for every filter. Returns false when
  // nothing needed asking (`answered` is never called then); otherwise
  // `answered` comes later on the main queue, once, with nothing when every
  // filter was agreed to or with the first refusal. The answers are kept for
  // start(); stop() and the capture's end let them go. stop() never waits for
  // an answer: a dialog still open stays the system's, and the next capture
  // that asks the same may take its answer.
  bool askConsent(const std::vector<platform::ContentFilter>& filters,
                  std::function<void(std::optional<platform::CaptureError>)> answered);
  // Main thread. Never fails.
  base::Task<> stop();
  // Main thread, at once: new tile rectangles while live.
  void rearrange(const Rects& frames);
  // The same with where each captured display now lands, for the pointer.
  void rearrange(const Rects& frames, const std::vector<CursorOverlay::Region>& regions);
  // --- The enlarged pointer (screen_capture_pointer.cpp) ---
  // The session model configures it before start.
  const std::shared_ptr<CursorOverlay>& cursor() const { return cursor_; }
  // Main thread: the pointer size while live. Follows the pointer while the
  // overlay is active, and lets the streams draw it exactly when it is not.
  void setCursorPercent(int percent);
  // Main thread: the shape poll on the main queue and the frame timer on the
  // capture queue.
  void startCursorFollowing();
  void stopCursorFollowing();
  bool followsCursor() const { return cursorTimer_ != 0; }
  // The frame timer's period for a frame rate: one frame, at least 8 ms.
  static base::Duration cursorInterval(std::int64_t frameRate);
  // Main thread: rebuilds and restarts every stream in place; concurrent
  // requests share one attempt. Fails with the first error met.
  base::Task<> restartStreams();

  static CastFailureDisposition reconnectionDisposition(const std::exception& error);
  // The French text the user reads for an error met while capturing: ours
  // carry one; another's (a library's or the system's, in English) is logged
  // and replaced.
  static std::string failureDescription(const std::exception& error);
  // Re-sent pictures get a new time stamp (environment rule, read once).
  static bool advancesEveryResend(const std::map<std::string, std::string>& environment);

  bool resendsAdvance() const { return resendsAdvance_; }
  // The live encoder tuning runs (the lab build's identity).
  bool labLiveTuningEnabled() const;
  bool startingStreams() const { return startingStreams_; }
  bool tiled() const { return tiled_; }
  const Rects& tileFrames() const { return tileFrames_; }
  std::int64_t lifecycle() const { return lifecycle_; }
  std::int64_t streamEpoch() const { return streamEpoch_; }
  bool running() const;
  bool hasCompositor() const;
  bool hasEncoder() const;

  // The submission bookkeeping, as tests inspect it.
  struct Submissions {
    base::MediaTime frameDuration;
    std::int64_t maximumFrameBytes = 0;
    bool forceKey = false;
    std::uint64_t encoderEpoch = 0;
    std::uint64_t submissionSerial = 0;
    std::int64_t frameRateCap = 0;
    std::int64_t cursorFrameRate = 0;
    std::int64_t sent = 0, dropped = 0;
    bool recoveryRequested = false;
    std::size_t pendingFrames = 0;
    int recoveryAttemptsRemaining = 0;
    bool idleRefreshPending = false;
    bool admissionDeferred = false;
    std::optional<capture::LabKeyframeSchedule> labKeyframeSchedule;
    std::optional<capture::LabTuningSettings> liveTuningConfiguration;
  };
  Submissions submissionsForTesting() const;
  // The pacer as the capture queue holds it (waits for that queue).
  PicturePacer pacerForTesting() const;
  // With a virtual clock: moves the capture queue's clock, running the
  // timers that fall due on the way.
  void advanceClockForTesting(base::Duration by);
  // Returns once the capture queue has run what is due.
  void waitForQueueForTesting();

 private:
  static constexpr std::int64_t kBaseFrameBytes = 2'097'152;
  static constexpr std::size_t kStageSampleLimit = 128;
  static constexpr base::Duration kWatchdogDelay = std::chrono::milliseconds(70);

  struct Link;
  class SampleOutput;
  class StreamWatcher;

  struct TileStream {
    platform::ContentFilter filter;
    std::optional<std::uint32_t> displayID;
    platform::StreamConfiguration configuration;
    std::shared_ptr<SampleOutput> output;  // none for an untiled capture
    bool carriesAudio = false;
    std::shared_ptr<platform::CaptureStream> stream;
  };
  using Record = std::shared_ptr<TileStream>;
  using StreamPtr = std::shared_ptr<platform::CaptureStream>;

  // Frame bookkeeping shared with the capture queue, under stateLock_.
  struct FrameState {
    bool running = false;
    std::uint64_t encoderEpoch = 0;
    bool soundCheckPending = false;
    bool recoveryRequested = false, recoveryScheduled = false;
    bool idleRefreshPending = false, idleRefreshScheduled = false;
    bool admissionDeferred = false, admissionRetryScheduled = false;
    int recoveryAttemptsRemaining = 0;
    bool forceKey = false;
    bool sinkPresented = false;
    bool latestImageSubmitted = false;
    base::MediaTime frameDuration;
    base::MediaTime latestCapturePTS, lastSubmittedPTS;
    std::int64_t maximumFrameBytes = kBaseFrameBytes;
    std::int64_t frameRateCap = 0;
    std::int64_t sent = 0, dropped = 0;
    std::uint64_t lastReport = 0;  // monotonic ns
    std::uint64_t submissionSerial = 0, lastSubmittedIdentifier = 0;
    std::uint64_t latestCaptureInstant = 0, lastLiveSubmitInstant = 0;
    // A frame was lost after the encoder took it: later frames reference it,
    // so none but a key frame is handed on until one comes.
    LostFrameRecovery lostFrame;
    StageSamples deliveryAges, encoderTimes;
    std::shared_ptr<const video::Picture> latestImage;
    std::vector<std::uint64_t> pendingFrames;
    std::map<std::uint64_t, std::uint64_t> submitInstants;
    std::shared_ptr<TileCompositor> compositor;
    // Lab build: forced key frames, and what the encoder is known to run
    // with (none: unknown).
    std::optional<capture::LabKeyframeSchedule> labKeyframeSchedule;
    std::optional<capture::LabTuningSettings> liveTuningConfiguration;
  };

  base::Task<> startBody(std::vector<platform::ContentFilter> tiles, Rects frames, VideoQuality quality, bool audio,
                         AudioCodec audioCodec, std::vector<std::uint32_t> displayIDs);
  base::Task<> startFailure(std::int64_t lifecycle, std::vector<StreamPtr> started);
  base::Task<> stopBody();
  base::Task<> restartAttempt();
  base::Task<> restartOnce();
  base::Task<> resume(StreamPtr stream, Record record, std::int64_t lifecycle);

  StreamPtr makeStream(const TileStream& record);
  platform::StreamConfiguration configurationFor(std::size_t tile, std::size_t tileCount, const Rects& frames,
                                                 std::int64_t width, std::int64_t height, std::int64_t frameRate,
                                                 bool carriesAudio) const;
  void setEncoderProperty(encoder::Property key, const encoder::PropertyValue& value, bool allowUnsupported);
  void resetSubmissions(const VideoQuality& quality);  // under stateLock_
  // Lab build: the live tuning of the encoder just prepared
  // (screen_capture_lab_tuning.cpp).
  void startLabLiveTuning(const VideoQuality& quality);
  void stopLabLiveTuning();
  void applyLabTuning(const capture::LabTuningSettings& requested, std::uint64_t epoch,
                      const capture::LabLiveTuning::Completion& completion);
  // Lets the encoder session go once its frames are out (capture queue, or
  // the destroying thread).
  void endEncoder();
  // Capture queue: a screen sample of a tile (or of the untiled capture).
  void takeSample(std::optional<std::size_t> tile, const platform::CaptureSample& sample);
  void tileImage(std::shared_ptr<const video::Picture> image, base::MediaTime timestamp, std::size_t index);
  void sendPicture(base::MediaTime timestamp);
  void submit(std::shared_ptr<const video::Picture> image, base::MediaTime timestamp, std::uint64_t identifier,
              std::uint64_t epoch, bool live);
  // Under stateLock_: the next submission identifier, now pending.
  std::uint64_t admitLocked();
  // Capture queue: 70 ms after a frame went to the encoder.
  void armWatchdog(std::uint64_t epoch, std::uint64_t identifier, const encoder::CompressionSession* session,
                   std::int64_t pts);

  // Re-sending the latest picture (screen_capture_recovery.cpp).
  struct Resend {
    std::shared_ptr<const video::Picture> image;
    base::MediaTime timestamp;
    std::uint64_t identifier = 0;
  };
  // Under stateLock_: the latest picture, admitted again with this stamp.
  Resend resendLocked(base::MediaTime timestamp);
  void scheduleRecoveryIfNeeded();
  void recoverCachedFrame(std::uint64_t epoch);
  void scheduleIdleRefreshIfNeeded();
  void refreshIdle(std::uint64_t epoch);
  void scheduleAdmissionRetryIfNeeded();
  void retryAdmission(std::uint64_t epoch);
  // Arms the timer of `action` when `requested` is set and `scheduled` is
  // not, while running; `delay` none: one frame duration.
  void armTimer(bool FrameState::*requested, bool FrameState::*scheduled, std::optional<base::Duration> delay,
                void (ScreenCapture::*action)(std::uint64_t epoch));
  // Under stateLock_, with the uptime read before locking.
  base::MediaTime cachedImageTimestamp(std::uint64_t instant) const;
  base::MediaTime advancedCaptureTimestamp(std::uint64_t instant) const;
  // A frame lost past the encoder: recovered with a key frame (`resend`: the latest picture again).
  void frameLost(std::uint64_t identifier, const std::string& message, bool resend);
  // Under stateLock_: counts and latencies when a second has passed.
  struct WindowReport {
    std::int64_t sent = 0, dropped = 0;
    CapturePipelineStats pipeline;
  };
  std::optional<WindowReport> closeWindowIfDue(std::uint64_t now);
  std::uint64_t now() const;
  // Any thread: `message` to onError on the main queue, unless the capture
  // is gone by then.
  void postError(std::string message) const;
  // Any thread: `work` on the main queue, unless the capture is gone by then.
  void postMain(std::function<void(ScreenCapture&)> work) const;
  void streamStopped(const StreamPtr& stream, const platform::CaptureError& error);
  bool pointerOverlayActive() const;
  // Capture queue, every tick of the frame timer: the latest picture again
  // when only the pointer changed.
  void refreshCursorFrame();
  // Capture queue: the frame timer's next tick at `deadline`.
  void armCursorTick(std::uint64_t timer, base::TimePoint deadline, base::Duration interval);
  template <typename T>
  base::Handle<T> spawnOwned(base::Task<T> task);

  // Audio queue: a sound sample of the stream that carries the sound.
  void takeAudio(const platform::CaptureSample& sample);
  // Main thread: tile 0's stream carries the sound from now on, live.
  void soundToFirstStream();
  static void withStreamSound(platform::StreamConfiguration& configuration);
  // The capture behind `link`, unless it is going.
  static ScreenCapture* soundCapture(const std::weak_ptr<Link>& link);
  // Runs `post` with the capture unless it began to go; nothing it queues
  // then outlives the capture's queues.
  static void postUnlessGoing(const std::weak_ptr<Link>& link, const std::function<void(ScreenCapture&)>& post);
  // Adds the capture as the stream's sound output on the audio queue.
  void addSoundOutput(platform::CaptureStream& stream);
  // `message` to onError on the main queue, unless the capture is gone by then.
  static void postError(base::MainQueue* queue, std::weak_ptr<Link> link, std::string message);

  static base::Task<std::optional<platform::CaptureError>> startCapture(StreamPtr stream);
  static base::Task<> stopCapture(StreamPtr stream);

  base::MainQueue* mainQueue_;
  std::shared_ptr<platform::CaptureService> service_;
  std::function<std::uint64_t()> uptime_;
  std::function<std::unique_ptr<video::PictureScaler>()> makeScaler_;
  std::shared_ptr<encoder::CompressionSessionFactory> encoderFactory_;
  bool plainEncoder_;
  bool resendsAdvance_;
  // Lab build: whose identity, where the files are, and the admission flag
  // of the tuning's defaults (PELORIN_LAB_ADMISSION_CONTROL, on unless "0").
  std::optional<std::string> bundleIdentifier_;
  std::optional<std::filesystem::path> labFolder_;
  bool labAdmissionControl_ = true;
  // Main thread (or the thread that prepares the encoder).
  std::shared_ptr<capture::LabLiveTuning> liveTuning_;
  const bool streamSoundOnly_;  // ORVANTA_SCK_AUDIO=1: never a tap
  std::shared_ptr<audio::AudioSystem> audioSystem_;
  const bool soundDiagnostics_;

  // Owner of every task and callback route of this capture: when it goes,
  // they go quiet.
  std::shared_ptr<Link> link_;
  std::shared_ptr<SampleOutput> ownOutput_;
  // The same, set once at construction: for threads that may run while the
  // destructor lets link_ go.
  std::weak_ptr<Link> weakLink_;

  std::unique_ptr<base::SerialQueue> audioQueue_;
  std::unique_ptr<base::SerialQueue> queue_;
  // Used on the audio queue only (made with the capture, ended after it).
  std::unique_ptr<AudioEncoder> audioEncoder_;
  // Audio queue: sound reached the encoder since the start.
  bool soundHeard_ = false;
  // Main thread.
  std::shared_ptr<SystemAudioTap> audioTap_;
  bool soundOnTV_ = true;

  mutable std::mutex stateLock_;
  FrameState state_;

  // Main thread: what askConsent() opened, until stop() lets it go.
  struct ConsentTally;
  std::vector<std::shared_ptr<platform::ConsentRequest>> consents_;
  // Main thread.
  std::vector<Record> streams_;
  std::int64_t streamEpoch_ = 0;
  base::Handle<> restarting_;
  bool startingStreams_ = false;
  Rects tileFrames_;
  bool tiled_ = false;
  std::int64_t tileFrameRate_ = 30;
  std::int64_t lifecycle_ = 0;

  // The video encoder session: made and ended on the main thread (or, at
  // stop, on the capture queue); frames are submitted on the capture queue.
  std::unique_ptr<encoder::CompressionSession> encoder_;
  std::atomic<std::int64_t> cursorFrameRate_{30};

  std::shared_ptr<CursorOverlay> cursor_;
  const bool pointerAvailable_;
  // The running frame timer, 0 when none; a tick of another timer ends it.
  std::atomic<std::uint64_t> cursorTimer_{0};
  std::uint64_t cursorTimers_ = 0;  // main thread

  // Capture queue.
  PicturePacer pacer_;
  base::MediaTime newestImage_;
};

}  // namespace pelorin
