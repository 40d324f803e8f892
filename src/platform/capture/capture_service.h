#pragma once
// The screen-capture service: what can be shared (displays and windows),
// content filters, and capture streams that deliver screen and sound samples
// to outputs on a given serial queue. Backends: x11/ (XCB) and sim/.
//
// Completions and delegate calls come on the backend's own thread; outputs
// are called on the queue they were added with. Every completion is called
// exactly once. Streams hold their delegate and outputs weakly, and call
// neither once destroyed.
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/media_time.h"
#include "base/serial_queue.h"
#include "platform/audio/pcm.h"
#include "platform/video/picture.h"

namespace pelorin::platform {

// The capture error domain keeps the stream error numbers of the system
// the design comes from, so dispositions can be decided by code.
inline constexpr const char* kCaptureErrorDomain = "app.pelorin.capture.stream";
enum CaptureErrorCode : int {
  kCaptureUserDeclined = -3801,
  kCaptureStartRefused = -3802,
  kCaptureSharingRefused = -3803,  // the desktop's portal said no (not the user's own decline)
  kCaptureConnectionInterrupted = -3805,  // the X connection was lost
  kCaptureStartWrongState = -3807,
  kCaptureStopWrongState = -3808,
  kCaptureUpdateWrongState = -3809,
  kCaptureConfigureWrongState = -3810,
  kCaptureInternal = -3811,        // grab, shared memory or Composite failure
  kCaptureUserStopped = -3817,
  kCaptureContentGone = -3821,     // the display, monitor or window went away
};

class CaptureError : public std::exception {
 public:
  CaptureError(std::string domain, int code, std::string description)
      : domain(std::move(domain)), code(code), description(std::move(description)) {}
  // An error of our capture domain with its French description.
  static CaptureError of(CaptureErrorCode code);
  // The stream cannot capture sound here.
  static CaptureError audioUnavailable();

  const char* what() const noexcept override { return description.c_str(); }
  bool operator==(const CaptureError&) const = default;

  std::string domain;
  int code = 0;
  std::string description;  // French, shown to the user
};

// Pixels of the X screen (y down).
struct CaptureRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const CaptureRect&) const = default;
};

struct ShareableDisplay {
  std::uint32_t displayID = 0;  // the display service's id
  std::string uuid;
  CaptureRect frame;
  bool operator==(const ShareableDisplay&) const = default;
};

struct RunningApplication {
  pid_t processID = 0;
  std::string applicationName;
  bool operator==(const RunningApplication&) const = default;
};

struct ShareableWindow {
  std::uint32_t windowID = 0;
  CaptureRect frame;
  std::string title;  // valid UTF-8, no control characters, bounded
  bool onScreen = false;
  std::optional<RunningApplication> owningApplication;
  bool operator==(const ShareableWindow&) const = default;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
  std::vector<ShareableWindow> windows;
};

// What a stream shows: a display less some windows, or one window.
struct ContentFilter {
  std::optional<ShareableDisplay> display;
  std::vector<ShareableWindow> excludedWindows;
  std::optional<ShareableWindow> window;

  static ContentFilter ofDisplay(ShareableDisplay display, std::vector<ShareableWindow> excluding = {}) {
    return {std::move(display), std::move(excluding), std::nullopt};
  }
  static ContentFilter ofWindow(ShareableWindow window) { return {std::nullopt, {}, std::move(window)}; }
  bool operator==(const ContentFilter&) const = default;
};

// Bi-planar 4:2:0 Y'CbCr, video range: the only picture format delivered.
inline constexpr std::uint32_t kPixelFormatNV12VideoRange = 0x34323076;  // '420v'

struct StreamConfiguration {
  int width = 1920;
  int height = 1080;
  // Pictures no closer than this; invalid means no limit.
  base::MediaTime minimumFrameInterval;
  // Pictures the consumer may hold at once.
  int queueDepth = 3;
  std::uint32_t pixelFormat = kPixelFormatNV12VideoRange;
  bool showsCursor = true;
  bool scalesToFit = false;
  bool capturesAudio = false;
  int sampleRate = 48000;
  int channelCount = 2;
  bool excludesCurrentProcessAudio = false;
  bool preservesAspectRatio = true;
  bool operator==(const StreamConfiguration&) const = default;
};

enum class StreamOutputType { screen, audio };
enum class FrameStatus { complete, idle, blank, suspended, started, stopped };

struct CaptureSample {
  bool valid = false;
  std::optional<FrameStatus> status;
  // NV12, BT.709 limited range, from the stream's pool: holding it keeps one
  // of the stream's queueDepth pictures.
  std::shared_ptr<const video::Picture> picture;
  // The monotonic host clock; for sound, the capture time of the first frame.
  base::MediaTime presentationTime;
  // Sound samples: the layout of `pcm` (nothing when unknown) and the PCM.
  std::optional<audio::AudioFormat> audioFormat;
  audio::PcmPayload pcm;
};

class CaptureStream;

class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSample(CaptureStream& stream, const CaptureSample& sample, StreamOutputType type) = 0;
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // The stream stopped by itself; on the backend's thread.
  virtual void didStopWithError(CaptureStream& stream, const CaptureError& error) = 0;
};

class CaptureStream {
 public:
  // Nothing on success.
  using Completion = std::function<void(std::optional<CaptureError>)>;

  // Stops capturing at once when it still runs.
  virtual ~CaptureStream() = default;
  // Throws CaptureError when the output is refused.
  virtual void addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                               base::SerialQueue& queue) = 0;
  virtual void startCapture(Completion completion) = 0;
  virtual void stopCapture(Completion completion) = 0;
  virtual void updateConfiguration(const StreamConfiguration& configuration, Completion completion) = 0;
};

// An output added to a stream, with the queue its samples are handed on.
struct QueuedOutput {
  std::weak_ptr<StreamOutput> output;
  base::SerialQueue* queue;
};

// Hands `sample` to each output on its own queue, as long as both the stream
// and the output are still there then.
void postScreenSample(const std::vector<QueuedOutput>& outputs, const std::weak_ptr<CaptureStream>& stream,
                      const CaptureSample& sample);

// A question to the user about sharing, asked ahead of the stream. Letting
// it go never takes the question away from the user: a dialog still open
// stays up until the user answers it, and what that answer (or an earlier
// one) opened is then closed, since no stream will take it over.
class ConsentRequest {
 public:
  virtual ~ConsentRequest() = default;
};

class CaptureService {
 public:
  using ContentResult = std::variant<ShareableContent, CaptureError>;
  using ConsentCompletion = std::function<void(std::optional<CaptureError>)>;

  virtual ~CaptureService() = default;
  virtual void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                std::function<void(ContentResult)> completion) = 0;
  // Where the system asks the user before anything of the screen is shared
  // (a desktop's screen-cast dialog), asks now for `filter`: `completion`
  // gets nothing once the user agreed (the next stream made for the same
  // filter takes over the sharing opened here), else the refusal. Systems
  // that never ask answer at once, on the calling thread, and return nothing.
  virtual std::shared_ptr<ConsentRequest> askConsent(const ContentFilter& filter, ConsentCompletion completion) {
    (void)filter;
    completion(std::nullopt);
    return nullptr;
  }
  // Throws CaptureError when the stream cannot be made.
  virtual std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration,
                                                    std::weak_ptr<StreamDelegate> delegate) = 0;
};

// Text from another program (window title, application name) made safe to
// show: valid UTF-8, control characters dropped, at most `maxBytes` bytes
// cut at a character boundary.
std::string sanitizedText(std::string_view text, std::size_t maxBytes = 256);

}  // namespace pelorin::platform
