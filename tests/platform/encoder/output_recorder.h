#pragma once
// Keeps every output a compression session hands over, with a copy of its
// sample, for the test thread to read.
#include <mutex>
#include <optional>
#include <vector>

#include "platform/encoder/compression_session.h"

namespace pelorin::encoder {

struct RecordedOutput {
  std::uint64_t reference = 0;
  Status status = kNoError;
  InfoFlags flags = 0;
  std::optional<Sample> sample;
};

class OutputRecorder {
 public:
  OutputHandler handler() {
    return [this](std::uint64_t reference, Status status, InfoFlags flags, const Sample* sample) {
      std::lock_guard lock(mutex_);
      outputs_.push_back({reference, status, flags, sample ? std::optional<Sample>(*sample) : std::nullopt});
    };
  }
  std::vector<RecordedOutput> outputs() const {
    std::lock_guard lock(mutex_);
    return outputs_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return outputs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedOutput> outputs_;
};

}  // namespace pelorin::encoder
