#pragma once
// What the capture asks of its video encoder when it starts and stops. The
// real encoder session replaces ReadyEncoder; until then every capture uses
// it, so a start goes on to its streams.
#include "capture/video_quality.h"

namespace pelorin {

class CaptureEncoder {
 public:
  virtual ~CaptureEncoder() = default;
  // Main thread, while starting. Throws CastError when the encoder cannot be made.
  virtual void prepare(const VideoQuality& quality) = 0;
  // Capture queue (or the destroying thread once that queue has ended):
  // completes the frames in flight, then lets the session go.
  virtual void invalidate() = 0;
  virtual bool prepared() const = 0;
};

// Prepares nothing and never fails.
class ReadyEncoder final : public CaptureEncoder {
 public:
  void prepare(const VideoQuality&) override { prepared_ = true; }
  void invalidate() override { prepared_ = false; }
  bool prepared() const override { return prepared_; }

 private:
  bool prepared_ = false;
};

}  // namespace pelorin
