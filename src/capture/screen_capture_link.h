// The capture's link to its queued work, shared by the capture's source files.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/screen_capture.h"

namespace pelorin {

// The capture as its queued work and callback routes see it: cut off when the
// capture goes, so nothing reaches a gone capture.
struct ScreenCapture::Link {
  std::mutex mutex;
  std::function<void(std::optional<std::size_t>, const platform::CaptureSample&)> onSample;
  ScreenCapture* capture = nullptr;  // main thread only
  ScreenCapture* frames = nullptr;   // capture queue, under the mutex

  void deliver(std::optional<std::size_t> tile, const platform::CaptureSample& sample) {
    std::lock_guard lock(mutex);
    if (onSample) onSample(tile, sample);
    if (frames) frames->takeSample(tile, sample);
  }
  // The capture, unless it is going. Work on the audio queue may go on
  // without the lock: the capture waits for that queue before its encoder goes.
  ScreenCapture* sound() {
    std::lock_guard lock(mutex);
    return frames;
  }
  // Under the lock, so nothing is queued once the capture began to go.
  void postUnlessGoing(const std::function<void(ScreenCapture&)>& post) {
    std::lock_guard lock(mutex);
    if (frames) post(*frames);
  }
  void detach() {
    std::lock_guard lock(mutex);
    onSample = nullptr;
    capture = nullptr;
    frames = nullptr;
  }
  // Main thread, in a later turn: a stream stopped with an error.
  static void postStop(base::MainQueue* queue, std::weak_ptr<Link> link, std::weak_ptr<platform::CaptureStream> stream,
                       platform::CaptureError error) {
    queue->post([link = std::move(link), stream = std::move(stream), error = std::move(error)] {
      auto kept = link.lock();
      if (kept && kept->capture) kept->capture->streamStopped(stream.lock(), error);
    });
  }
};

}  // namespace pelorin
