/*
 * Tracks each accepted frame from accept until its handler call has returned. Two locks divide the
 * work: one guards the bookkeeping, the other is held across the handler call. Where both are
 * needed, the delivery lock is taken first.
 */
#include "platform/encoder/compression_session.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace pelorin::encoder {

bool pictureFits(const video::Picture* picture, std::int32_t width, std::int32_t height) {
  return picture != nullptr && picture->hasSize(width, height);
}

struct OutputGate::State {
  OutputHandler handler;
  base::Duration limit;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::int64_t, std::uint64_t> owed;  // pts → source frame reference
  std::optional<std::int64_t> lastPts;
  bool closed = false;

  // Held while the handler runs, so closing waits for a call in progress.
  std::mutex delivery;
  // A default id means that no handler is running.
  std::atomic<std::thread::id> deliveringThread{};

  bool onDeliveringThread() const { return deliveringThread.load() == std::this_thread::get_id(); }
  void closeLocked() {
    closed = true;
    owed.clear();
    changed.notify_all();
  }
};

OutputGate::OutputGate(OutputHandler handler, base::Duration completeTimeLimit) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->limit = completeTimeLimit;
}

Status OutputGate::accept(std::uint64_t sourceFrameReference, std::int64_t pts) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return kInvalidSession;
  if (state_->lastPts && pts <= *state_->lastPts) return kInvalidTimestamp;
  state_->lastPts = pts;
  // Times rise strictly, so a key is never already present and the map's first entry is the oldest
  // frame still owed.
  state_->owed.emplace(pts, sourceFrameReference);
  return kNoError;
}

void OutputGate::deliver(std::int64_t pts, Status status, InfoFlags flags, const Sample* sample) {
  State& s = *state_;
  std::unique_lock delivery(s.delivery);
  std::uint64_t reference = 0;
  {
    std::lock_guard lock(s.mutex);
    auto owed = s.owed.find(pts);
    if (s.closed || owed == s.owed.end()) return;
    reference = owed->second;
  }
  // The bookkeeping lock is free during the call, so the handler may itself accept frames, wait or
  // close.
  s.deliveringThread = std::this_thread::get_id();
  if (s.handler) s.handler(reference, status, flags, sample);
  s.deliveringThread = std::thread::id();
  std::lock_guard lock(s.mutex);
  // Only now is the frame complete: a waiter returns after its output.
  s.owed.erase(pts);
  s.changed.notify_all();
}

Status OutputGate::waitForOutputs(std::optional<std::int64_t> untilPts) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  auto done = [&] {
    // With 0, 33 and 66 owed, a wait up to 33 ends once both 0 and 33 are gone, in whichever order
    // they were delivered.
    return s.closed || s.owed.empty() || (untilPts && s.owed.begin()->first > *untilPts);
  };
  // From inside the handler the frame being delivered can never complete:
  // answer at once instead of waiting on ourselves.
  const bool finished = s.onDeliveringThread() ? done() : s.changed.wait_for(lock, s.limit, done);
  if (s.closed) return kInvalidSession;
  return finished ? kNoError : kCompletionTimedOut;
}

bool OutputGate::close() {
  State& s = *state_;
  std::unique_lock<std::mutex> delivery;
  // The delivering thread already holds this lock through deliver, and taking it again would
  // deadlock.
  if (!s.onDeliveringThread()) delivery = std::unique_lock(s.delivery);
  std::lock_guard lock(s.mutex);
  const bool wasOpen = !s.closed;
  s.closeLocked();
  return wasOpen;
}

bool OutputGate::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

}  // namespace pelorin::encoder
