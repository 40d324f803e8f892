#pragma once
// The activity held while a Cast session runs: the screen stays on. Created
// with the activity begun; destroying it ends the activity.
#include <memory>
#include <string>

#include "platform/power/power.h"

namespace pelorin {

class StreamingActivity final {
 public:
  StreamingActivity(power::Power& power, const std::string& reason) : token_(power.beginActivity(reason)) {}
  StreamingActivity(const StreamingActivity&) = delete;
  StreamingActivity& operator=(const StreamingActivity&) = delete;

 private:
  std::unique_ptr<power::Activity> token_;
};

}  // namespace pelorin
