#pragma once
// One PipeWire video stream (a node the screen-cast portal opened), received
// on a PipeWire thread loop of its own. It asks for 32-bit BGRx or BGRA in
// shared memory (SHM or memfd); it announces no DMA-BUF modifier, so a
// producer that could only give GPU buffers refuses the format instead of
// sending buffers we cannot read. Empty and corrupted buffers are skipped
// (some compositors send many: cursor-only updates), but their cursor
// metadata is still read. A buffer with a crop region gives only that
// region (a window's stream: the window inside an output-sized buffer).
// A memfd buffer is not mapped: its rows are read from the file (a fresh
// mapping per picture costs far more than the read), so the producer's
// pool never stays in this process's resident memory.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/portal/cursor_metadata.h"

namespace pelorin::platform {

// A picture of BGRx / BGRA rows, `stride` bytes apart.
struct PipeWireFrame {
  int width = 0, height = 0;
  std::ptrdiff_t stride = 0;
  // The pixels, when they are in this process's memory already.
  const std::uint8_t* pixels = nullptr;
  // Otherwise the shared-memory file that holds them, and where the first
  // pixel is in it.
  int fd = -1;
  std::int64_t offset = 0;

  // Copies rows [first, first + count) into `out`, `stride` bytes apart (the
  // last one only width × 4 bytes). False when they could not be read.
  bool copyRows(int first, int count, std::uint8_t* out) const;
};

class PipeWireVideoStream {
 public:
  enum class State { connecting, paused, streaming, failed };

  struct Handlers {
    // A picture, on the loop thread; it can be read during the call only.
    // Returns false when it could not take the picture now (too soon, or
    // the consumer is full): the buffer is kept and offered again after
    // `retryAfter` unless a newer picture comes first.
    std::function<bool(const PipeWireFrame& frame, std::int64_t& retryAfterNanoseconds)> frame;
    // Cursor metadata when it changed, on the loop thread.
    std::function<void(const CursorMetadata& cursor)> cursor;
    // The stream's state, on the loop thread.
    std::function<void(State state)> state;
  };

  struct Request {
    int fd = -1;          // the portal's PipeWire connection (taken over)
    std::uint32_t node = 0;
    int width = 1920, height = 1080;  // preferred size
    bool fixedSize = false;           // only that size (virtual monitors)
    int maxFramesPerSecond = 60;
  };

  // Nothing, with the reason in `whyNot`, when PipeWire cannot be reached.
  static std::unique_ptr<PipeWireVideoStream> open(const Request& request, Handlers handlers, std::string& whyNot);
  // Stops the loop: no handler runs once this returns.
  ~PipeWireVideoStream();
  PipeWireVideoStream(const PipeWireVideoStream&) = delete;
  PipeWireVideoStream& operator=(const PipeWireVideoStream&) = delete;

  // Buffers of each kind seen so far (for tests and the log).
  struct Counts {
    std::uint64_t pictures = 0, empty = 0, fromFile = 0, refusedDmaBuf = 0;
  };
  Counts counts() const;

  // Asks the producer for pictures of exactly this size from now on (a
  // virtual monitor takes the new size). False when the stream refused.
  bool resize(int width, int height);
  // The size of the format last agreed with the producer, if any.
  std::optional<std::pair<int, int>> negotiatedSize() const;

 private:
  struct Impl;
  explicit PipeWireVideoStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelorin::platform
