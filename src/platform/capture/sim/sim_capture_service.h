#pragma once
// An in-memory capture service for tests, on the test's clock: displays come
// from the test's display server, windows are scripted, pictures are numbered
// and delivered when the test says, every call can be made to fail or to take
// time, and a stream can be stopped with a chosen error.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/main_queue.h"
#include "platform/capture/capture_service.h"
#include "platform/display/display_server.h"

namespace pelorin::platform {

class SimCaptureStream;

class SimCaptureService final : public CaptureService {
 public:
  enum class Call { content, makeStream, addOutput, start, stop, update };

  // Completions are posted to `queue` once the call's latency has passed on
  // its clock (no latency: posted at once).
  SimCaptureService(DisplayServer& displays, base::MainQueue& queue);
  ~SimCaptureService() override;

  void shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                        std::function<void(ContentResult)> completion) override;
  std::shared_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamDelegate> delegate) override;

  // Like a system that asks the user in a dialog once asksConsent(true):
  // each question waits for answerConsent(); otherwise none is asked.
  std::shared_ptr<ConsentRequest> askConsent(const ContentFilter& filter, ConsentCompletion completion) override;

  // --- The system's side. ---
  // `untilAnswered`: a question let go while open stays open, as a
  // desktop's dialog stays the user's to answer, and ends (as cancelled)
  // only at answerConsent(), unless the same is asked again meanwhile: the
  // answer is then the new question's. Otherwise it ends at once.
  void asksConsent(bool asks, bool untilAnswered = false);
  // Questions asked and not yet answered nor withdrawn.
  std::size_t consentsOpen() const;
  // Questions the capture let go of before they were answered.
  std::size_t consentsWithdrawn() const;
  // Questions let go, still open, that a new question took over.
  std::size_t consentsAskedAgain() const;
  // Answers the oldest open question at once (none: agreed).
  void answerConsent(std::optional<CaptureError> refusal);
  void setWindows(std::vector<ShareableWindow> windows);
  // The next call of that kind fails with `error`.
  void failNext(Call call, CaptureError error);
  void setLatency(Call call, base::Duration latency);

  // Every stream made, oldest first (also those since released).
  struct StreamRecord {
    ContentFilter filter;
    StreamConfiguration configuration;
    std::vector<StreamOutputType> outputs;
    bool running = false;
    bool released = false;  // the capture let go of it
    int starts = 0, stops = 0, updates = 0;
  };
  std::size_t streamCount() const;
  StreamRecord record(std::size_t index) const;
  // Indices of the streams that run now.
  std::vector<std::size_t> running() const;
  // The stream made as number `index`, while someone still holds it.
  std::shared_ptr<CaptureStream> stream(std::size_t index) const;

  // Gives every running stream's screen outputs one picture of its configured
  // size carrying the next picture number, stamped with the queue's clock;
  // a stream whose last picture is closer than its minimum frame interval
  // (as configured now) gets none.
  void deliverFrames();
  // Gives every running stream that captures sound this sound sample.
  void deliverSound(const CaptureSample& sample);
  // Pictures and sound handed to the outputs' queues that their outputs have
  // not finished taking yet: tests wait for none before moving the clock.
  std::size_t deliveriesInFlight() const;
  // The stream stops by itself: its delegate is told, as the backend would.
  void stopByItself(std::size_t index, const CaptureError& error);
  // The number a delivered picture carries.
  static std::uint32_t pictureNumber(const video::Picture& picture);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pelorin::platform
