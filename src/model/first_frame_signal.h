#pragma once
// A one-shot latch shared by the frame handler of one Cast session: of all the
// encoded frames, delivered on any thread, exactly one claims it.
#include <mutex>

namespace pelorin {

class FirstFrameSignal final {
 public:
  // True for the first caller only.
  bool claim() {
    std::lock_guard guard(lock_);
    if (delivered_) return false;
    delivered_ = true;
    return true;
  }

  bool delivered() const {
    std::lock_guard guard(lock_);
    return delivered_;
  }

 private:
  mutable std::mutex lock_;
  bool delivered_ = false;
};

}  // namespace pelorin
